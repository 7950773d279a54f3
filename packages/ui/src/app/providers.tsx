import { useLayoutEffect, useState, type ReactNode } from "react";
import { I18nextProvider } from "react-i18next";
import { useEngineStore } from "../stores/engine";
import { createDesktopI18n } from "../texts/i18n";
import { activeLocale, systemLanguageTag } from "../texts/locale";
import { KeepTogetherContext } from "../kit/text";
import { ThemeProvider } from "../kit/theme";

export const KEEP_TOGETHER: readonly string[] = Object.freeze(["Wi-Fi"]);

export function useActiveLocale(): string {
  const setting = useEngineStore((s) => s.ui.language);
  return activeLocale(setting, systemLanguageTag());
}

export function AppProviders({ children }: { children: ReactNode }) {
  const locale = useActiveLocale();
  const [i18n] = useState(() => createDesktopI18n(locale));
  useLayoutEffect(() => {
    if (i18n.language !== locale) void i18n.changeLanguage(locale);
    document.documentElement.lang = locale;
  }, [i18n, locale]);
  return (
    <I18nextProvider i18n={i18n}>
      <ThemeProvider>
        <KeepTogetherContext.Provider value={KEEP_TOGETHER}>{children}</KeepTogetherContext.Provider>
      </ThemeProvider>
    </I18nextProvider>
  );
}
