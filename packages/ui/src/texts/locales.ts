// The languages of the text catalogs, as the settings and the catalogs write them.
export const APP_LOCALES = [
  "en",
  "pt-BR",
  "pt-PT",
  "es-419",
  "es-ES",
  "de",
  "fr",
  "it",
  "nl",
  "sv",
  "da",
  "nb",
  "fi",
  "pl",
  "ja",
  "ko",
  "zh-Hant",
] as const;

export type AppLocale = (typeof APP_LOCALES)[number];

// The language setting: a catalog's language, or the computer's.
export const LANGUAGE_CHOICES = ["system", ...APP_LOCALES] as const;
export type LanguageChoice = (typeof LANGUAGE_CHOICES)[number];

export const LOCALE_NAMES: Record<AppLocale, string> = {
  en: "English",
  "pt-BR": "Português (Brasil)",
  "pt-PT": "Português (Portugal)",
  "es-419": "Español (Latinoamérica)",
  "es-ES": "Español (España)",
  de: "Deutsch",
  fr: "Français",
  it: "Italiano",
  nl: "Nederlands",
  sv: "Svenska",
  da: "Dansk",
  nb: "Norsk bokmål",
  fi: "Suomi",
  pl: "Polski",
  ja: "日本語",
  ko: "한국어",
  "zh-Hant": "繁體中文",
};
