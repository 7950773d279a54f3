// Text references: screen logic builds these, components say them in the page language.

export type WordsParam = number | string | Words;
export type Words = { key: string; params?: Record<string, WordsParam> } | { literal: string };

export function words(key: string, params?: Record<string, WordsParam>): Words {
  return params === undefined ? { key } : { key, params };
}

export function text(literal: string): Words {
  return { literal };
}

export function isLiteral(w: Words): w is { literal: string } {
  return "literal" in w;
}

export function deviceName(name: string | null | undefined): Words {
  const trimmed = (name ?? "").trim();
  return trimmed === "" ? words("desktop.device.unnamed") : text(trimmed);
}

export const NO_DATE = "—";
export const LINE_SEPARATOR = " · ";
export const NAME_WITH_TRANSLATION_KEY = "shared.osName.withTranslation";
