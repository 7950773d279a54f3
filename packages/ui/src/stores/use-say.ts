import { useMemo } from "react";
import { useTranslation } from "react-i18next";
import { useEngineStore } from "./engine";
import { lookupIn } from "../texts/i18n";
import { activeLocale, osNamesLocale, resolveLocale, systemLanguageTag } from "../texts/locale";
import { formatDate, formatNumber, say as sayWords, sayJoined, type Speaker } from "../texts/say";
import type { Words } from "../texts/words";

export interface Say {
  (value: Words): string;
  joined(values: readonly Words[]): string;
  number(value: number): string;
  date(unixSeconds: number): string;
  speaker: Speaker;
}

export function useSay(): Say {
  const { i18n } = useTranslation();
  const setting = useEngineStore((s) => s.ui.language);
  const osLanguage = useEngineStore((s) => s.info?.osLanguage ?? null);
  const page = activeLocale(setting, systemLanguageTag());
  return useMemo(() => {
    const language = resolveLocale(page);
    const speaker: Speaker = {
      t: (key, params) => i18n.getFixedT(language)(key, params ?? {}) as string,
      locale: language,
      osLocale: osNamesLocale(osLanguage, language),
      tIn: lookupIn(i18n),
    };
    const fn = ((value: Words) => sayWords(value, speaker)) as Say;
    fn.joined = (values) => sayJoined(values, speaker);
    fn.number = (value) => formatNumber(value, language);
    fn.date = (seconds) => formatDate(seconds, language);
    fn.speaker = speaker;
    return fn;
  }, [i18n, page, osLanguage]);
}
