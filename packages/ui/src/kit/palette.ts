// Colour roles, illustration colours and the guide override, in the light and the dark scheme.
import illustrationColors from "./illustration-colors.json";

export const COLOR_ROLES = [
  "primary",
  "onPrimary",
  "primaryContainer",
  "onPrimaryContainer",
  "secondary",
  "onSecondary",
  "secondaryContainer",
  "onSecondaryContainer",
  "surface",
  "onSurface",
  "onSurfaceVariant",
  "surfaceContainerLowest",
  "surfaceContainerLow",
  "surfaceContainer",
  "surfaceContainerHigh",
  "surfaceContainerHighest",
  "outline",
  "outlineVariant",
  "error",
  "onError",
  "errorContainer",
  "onErrorContainer",
  "successContainer",
  "onSuccessContainer",
  "warningContainer",
  "onWarningContainer",
  "scrim",
] as const;

export type ColorRole = (typeof COLOR_ROLES)[number];
export type Scheme = "light" | "dark";
export type Palette = Record<ColorRole, string>;

export const androidPalette: Record<Scheme, Palette> = {
  light: {
    primary: "#00658E",
    onPrimary: "#FFFFFF",
    primaryContainer: "#C6E7FF",
    onPrimaryContainer: "#001E2E",
    secondary: "#4E616D",
    onSecondary: "#FFFFFF",
    secondaryContainer: "#D1E5F4",
    onSecondaryContainer: "#0A1E28",
    surface: "#F6FAFE",
    onSurface: "#171C1F",
    onSurfaceVariant: "#41484D",
    surfaceContainerLowest: "#FFFFFF",
    surfaceContainerLow: "#F0F4F8",
    surfaceContainer: "#EAEEF2",
    surfaceContainerHigh: "#E4E9ED",
    surfaceContainerHighest: "#DFE3E7",
    outline: "#71787E",
    outlineVariant: "#C1C7CE",
    error: "#BA1A1A",
    onError: "#FFFFFF",
    errorContainer: "#FFDAD6",
    onErrorContainer: "#93000A",
    successContainer: "#B6F2BE",
    onSuccessContainer: "#002108",
    warningContainer: "#FFDF9E",
    onWarningContainer: "#261A00",
    scrim: "#00000052",
  },
  dark: {
    primary: "#82CFFF",
    onPrimary: "#00344C",
    primaryContainer: "#004C6C",
    onPrimaryContainer: "#C6E7FF",
    secondary: "#B5C9D7",
    onSecondary: "#1F333E",
    secondaryContainer: "#364954",
    onSecondaryContainer: "#D1E5F4",
    surface: "#0F1417",
    onSurface: "#DFE3E7",
    onSurfaceVariant: "#C1C7CE",
    surfaceContainerLowest: "#0A0F12",
    surfaceContainerLow: "#171C1F",
    surfaceContainer: "#1B2023",
    surfaceContainerHigh: "#262A2E",
    surfaceContainerHighest: "#303539",
    outline: "#8B9198",
    outlineVariant: "#41484D",
    error: "#FFB4AB",
    onError: "#690005",
    errorContainer: "#93000A",
    onErrorContainer: "#FFDAD6",
    successContainer: "#00531F",
    onSuccessContainer: "#B6F2BE",
    warningContainer: "#5C4200",
    onWarningContainer: "#FFDF9E",
    scrim: "#00000080",
  },
};

export const ILLUSTRATION_KEYS = ["bg", "deviceBody", "deviceStroke", "screen", "accent", "warm", "accent2"] as const;
export type IllustrationKey = (typeof ILLUSTRATION_KEYS)[number];
export type IllustrationColors = Record<IllustrationKey, string>;

// The pictures' drawing tool reads the same file, so the drawn pictures and the page agree.
export const illustrationPalette: Record<Scheme, IllustrationColors> = illustrationColors;

export const desktopScrim: Record<Scheme, string> = { light: "#00000052", dark: "#000000A3" };

export const guidePalette: Record<Scheme, Partial<Palette>> = {
  light: {
    primary: "#7F4A22",
    onPrimary: "#FFF8F1",
    primaryContainer: "#E2C194",
    onPrimaryContainer: "#451B00",
    secondaryContainer: "#D4C4B2",
    onSecondaryContainer: "#15100C",
    surface: "#FFF8F1",
    onSurface: "#15100C",
    onSurfaceVariant: "#5D5651",
    surfaceContainerLowest: "#FFF8F1",
    surfaceContainerLow: "#ECDCCA",
    surfaceContainer: "#F5EADE",
    surfaceContainerHigh: "#F5EADE",
    surfaceContainerHighest: "#ECDCCA",
    outline: "#8F8882",
    outlineVariant: "#CDC5BF",
  },
  dark: {
    primary: "#EEBF6C",
    onPrimary: "#15100C",
    primaryContainer: "#5D4322",
    onPrimaryContainer: "#FFFBCF",
    secondaryContainer: "#5D5651",
    onSecondaryContainer: "#FFF8F2",
    surface: "#2C2622",
    onSurface: "#FFF8F2",
    onSurfaceVariant: "#CDC5BF",
    surfaceContainerLowest: "#3D3732",
    surfaceContainerLow: "#15100C",
    surfaceContainer: "#2C2622",
    surfaceContainerHigh: "#3D3732",
    surfaceContainerHighest: "#3D3732",
    outline: "#8F8882",
    outlineVariant: "#5D5651",
  },
};

export interface ContrastPair {
  foreground: ColorRole;
  background: ColorRole;
  minimum: number;
}

function pairs(foreground: ColorRole, backgrounds: ColorRole[], minimum: number): ContrastPair[] {
  return backgrounds.map((background) => ({ foreground, background, minimum }));
}

export const CONTRAST_PAIRS: readonly ContrastPair[] = [
  ...pairs("onSurface", ["surface", "surfaceContainerLowest", "surfaceContainerLow", "surfaceContainer", "surfaceContainerHigh"], 4.5),
  ...pairs("onSurfaceVariant", ["surface", "surfaceContainer", "surfaceContainerLowest", "surfaceContainerHigh"], 4.5),
  ...pairs("primary", ["surface", "surfaceContainerHigh", "surfaceContainerLow"], 4.5),
  ...pairs("error", ["surface", "surfaceContainerLowest", "surfaceContainerLow", "surfaceContainerHigh"], 4.5),
  ...pairs("onPrimary", ["primary"], 4.5),
  ...pairs("onPrimaryContainer", ["primaryContainer"], 4.5),
  ...pairs("onSecondaryContainer", ["secondaryContainer"], 4.5),
  ...pairs("onErrorContainer", ["errorContainer"], 4.5),
  ...pairs("onSuccessContainer", ["successContainer"], 4.5),
  ...pairs("onWarningContainer", ["warningContainer"], 4.5),
  ...pairs("onError", ["error"], 4.5),
  ...pairs("outline", ["surface", "surfaceContainerHigh", "surfaceContainerLow", "surfaceContainerLowest"], 3),
];

// "onSurfaceVariant" -> "on-surface-variant"; digits stay where they are ("accent2").
export function kebab(name: string): string {
  return name.replace(/[A-Z]/g, (c, i: number) => (i === 0 ? c.toLowerCase() : "-" + c.toLowerCase()));
}

export function roleVariable(role: ColorRole): string {
  return "--color-" + kebab(role);
}

export function illustrationVariable(key: IllustrationKey): string {
  return "--color-illus-" + kebab(key);
}
