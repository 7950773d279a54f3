// Saying text references, joining lines and formatting numbers and dates.
import { LINE_SEPARATOR, NAME_WITH_TRANSLATION_KEY, NO_DATE, isLiteral, type Words } from "./words";
import { resolveLocale } from "./locale";

export type Lookup = (key: string, params?: Record<string, string>) => string;
export type LookupIn = (language: string, key: string, params?: Record<string, string>) => string;

export interface Speaker {
  t: Lookup;
  locale: string;
  /** Language of operating-system element names; absent where no pairing is wanted. */
  osLocale?: string;
  /** Reads one key in one given language; needed for operating-system names. */
  tIn?: LookupIn;
}

const OS_NAME_PREFIX = "shared.os.";

export function isOsName(key: string): boolean {
  return key.startsWith(OS_NAME_PREFIX);
}

/** The operating system whose interface an OS name key names: its segment after "shared.os.". */
export function osOfName(key: string): "windows" | "macos" | null {
  if (!isOsName(key)) return null;
  const os = key.slice(OS_NAME_PREFIX.length).split(".")[0];
  return os === "windows" || os === "macos" ? os : null;
}

export function osName(key: string, lookup: LookupIn, computerLanguage: string, pageLanguage: string): string {
  const name = lookup(computerLanguage, key);
  if (computerLanguage === pageLanguage) return name;
  const translation = lookup(pageLanguage, key);
  if (translation === name) return name;
  return lookup(pageLanguage, NAME_WITH_TRANSLATION_KEY, { name, translation });
}

export function say(value: Words, speaker: Speaker): string {
  if (isLiteral(value)) return value.literal;
  if (isOsName(value.key) && speaker.osLocale && speaker.tIn) {
    return osName(value.key, speaker.tIn, speaker.osLocale, resolveLocale(speaker.locale));
  }
  if (!value.params) return speaker.t(value.key);
  const converted: Record<string, string> = {};
  for (const [name, param] of Object.entries(value.params)) {
    converted[name] =
      typeof param === "number" ? formatNumber(param, speaker.locale) : typeof param === "string" ? param : say(param, speaker);
  }
  return speaker.t(value.key, converted);
}

export function sayJoined(values: readonly Words[], speaker: Speaker): string {
  return values.map((v) => say(v, speaker)).join(LINE_SEPARATOR);
}

const numberFormats = new Map<string, Intl.NumberFormat>();

export function formatNumber(value: number, language: string): string {
  let format = numberFormats.get(language);
  if (!format) {
    format = new Intl.NumberFormat(language, { maximumFractionDigits: 1, useGrouping: false });
    numberFormats.set(language, format);
  }
  return format.format(value);
}

export function formatDate(unixSeconds: number, language: string): string {
  const date = new Date(unixSeconds * 1000);
  if (!Number.isFinite(date.getTime())) return NO_DATE;
  return new Intl.DateTimeFormat(language, { day: "numeric", month: "short", year: "numeric" }).format(date);
}
