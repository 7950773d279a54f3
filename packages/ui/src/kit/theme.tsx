import { createContext, useContext, useEffect, useMemo, useState, type CSSProperties, type ReactNode } from "react";
import { androidPalette, illustrationPalette, type ColorRole, type IllustrationColors, type Palette, type Scheme } from "./palette";
import { cssVariables } from "./color";

export interface Theme {
  scheme: Scheme;
  palette: Palette;
  illustration: IllustrationColors;
}

export const LIGHT_THEME: Theme = Object.freeze({
  scheme: "light",
  palette: androidPalette.light,
  illustration: illustrationPalette.light,
});

export const ThemeContext = createContext<Theme>(LIGHT_THEME);

export function useTheme(): Theme {
  return useContext(ThemeContext);
}

const DARK_QUERY = "(prefers-color-scheme: dark)";

function systemScheme(): Scheme {
  return typeof matchMedia === "function" && matchMedia(DARK_QUERY).matches ? "dark" : "light";
}

/** Follows the system's colour scheme unless one is given. */
export function useSystemScheme(): Scheme {
  const [scheme, setScheme] = useState<Scheme>(systemScheme);
  useEffect(() => {
    if (typeof matchMedia !== "function") return;
    const query = matchMedia(DARK_QUERY);
    const changed = () => setScheme(query.matches ? "dark" : "light");
    query.addEventListener?.("change", changed);
    return () => query.removeEventListener?.("change", changed);
  }, []);
  return scheme;
}

const variablesCache = new Map<string, CSSProperties>();

function variablesOf(key: string, palette: Palette, illustration: IllustrationColors): CSSProperties {
  let style = variablesCache.get(key);
  if (!style) {
    style = cssVariables(palette, illustration) as CSSProperties;
    variablesCache.set(key, style);
  }
  return style;
}

function ThemeRoot({ theme, styleKey, children }: { theme: Theme; styleKey: string; children: ReactNode }) {
  const style = variablesOf(styleKey, theme.palette, theme.illustration);
  return (
    <ThemeContext.Provider value={theme}>
      <div className="flex h-full w-full flex-1 flex-col text-on-surface" style={style} data-scheme={theme.scheme}>
        {children}
      </div>
    </ThemeContext.Provider>
  );
}

export function ThemeProvider({ scheme, children }: { scheme?: Scheme; children: ReactNode }) {
  const system = useSystemScheme();
  const chosen = scheme ?? system;
  const theme = useMemo<Theme>(
    () => ({ scheme: chosen, palette: androidPalette[chosen], illustration: illustrationPalette[chosen] }),
    [chosen],
  );
  return (
    <ThemeRoot theme={theme} styleKey={chosen}>
      {children}
    </ThemeRoot>
  );
}

export function PaletteOverride({ roles, children }: { roles: Record<Scheme, Partial<Record<ColorRole, string>>>; children: ReactNode }) {
  const current = useTheme();
  const theme = useMemo<Theme>(
    () => ({ ...current, palette: { ...current.palette, ...roles[current.scheme] } }),
    [current, roles],
  );
  const key = current.scheme + JSON.stringify(roles[current.scheme]);
  return (
    <ThemeRoot theme={theme} styleKey={key}>
      {children}
    </ThemeRoot>
  );
}
