// Choosing the page language and the language of operating-system names from language tags.
import { APP_LOCALES, type AppLocale, type LanguageChoice } from "./locales";
import { SUPPORTED_LOCALES } from "./catalogs";

function parts(tag: string | null | undefined): string[] {
  return (tag ?? "").toLowerCase().split(/[-_]/);
}

export function wantedLocale(tag: string | null | undefined): AppLocale | null {
  const [language = "", ...subtags] = parts(tag);
  switch (language) {
    case "pt":
      return subtags.length === 0 || subtags.includes("br") ? "pt-BR" : "pt-PT";
    case "es":
      return subtags.includes("es") ? "es-ES" : "es-419";
    case "zh":
      return subtags.some((s) => ["hant", "tw", "hk", "mo"].includes(s)) ? "zh-Hant" : null;
    case "no":
    case "nb":
    case "nn":
      return "nb";
    default:
      return (APP_LOCALES as readonly string[]).includes(language) ? (language as AppLocale) : null;
  }
}

export function resolveLocale(tag: string | null | undefined, supported: readonly string[] = SUPPORTED_LOCALES): AppLocale {
  const wanted = wantedLocale(tag);
  if (wanted && supported.includes(wanted)) return wanted;
  if (wanted === "pt-PT" && supported.includes("pt-BR")) return "pt-BR";
  return "en";
}

export function computerLocaleOfTag(tag: string, supported: readonly string[] = SUPPORTED_LOCALES): AppLocale {
  const [first, second] = parts(tag);
  if (first === "pt" && second !== undefined && second !== "br") {
    return supported.includes("pt-PT") ? "pt-PT" : "en";
  }
  const wanted = wantedLocale(tag);
  return wanted && supported.includes(wanted) ? wanted : "en";
}

export function computerLocale(
  choice: string,
  tag: string | null | undefined,
  fallback: AppLocale,
  supported: readonly string[] = SUPPORTED_LOCALES,
): string {
  if (choice !== "automatic") return choice;
  return tag ? computerLocaleOfTag(tag, supported) : fallback;
}

export function systemLanguageTag(): string | null {
  return typeof navigator !== "undefined" && navigator.language ? navigator.language : null;
}

export function activeLocale(
  setting: LanguageChoice | string,
  systemTag: string | null | undefined,
  supported: readonly string[] = SUPPORTED_LOCALES,
): AppLocale {
  return resolveLocale(setting === "system" ? systemTag : setting, supported);
}

export function osNamesLocale(computerTag: string | null | undefined, pageLanguage: AppLocale): string {
  return computerLocale("automatic", computerTag, pageLanguage);
}
