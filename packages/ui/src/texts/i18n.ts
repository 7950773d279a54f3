// The page's translator: every catalog at once, English as the fallback, no escaping.
import i18next, { type i18n } from "i18next";
import { NAMESPACE, resources } from "./catalogs";
import type { LookupIn } from "./say";

export function createDesktopI18n(language: string): i18n {
  const instance = i18next.createInstance();
  void instance.init({
    // A copy per translator: a bundle added to one instance never changes the shared catalogs.
    resources: structuredClone(resources),
    lng: language,
    fallbackLng: "en",
    ns: [NAMESPACE],
    defaultNS: NAMESPACE,
    initAsync: false,
    returnEmptyString: false,
    returnNull: false,
    keySeparator: ".",
    nsSeparator: false,
    interpolation: { escapeValue: false, skipOnVariables: true },
    missingInterpolationHandler: (text: string, match: RegExpExecArray) => match[0],
  });
  return instance;
}

export function lookupIn(instance: i18n): LookupIn {
  return (language, key, params) => instance.getFixedT(language)(key, params ?? {}) as string;
}
