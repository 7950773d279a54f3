// Type scale, radii, spacing and text tones of the kit.
import { kebab, type ColorRole } from "./palette";

export interface TypeStyle {
  size: number;
  lineHeight: number;
  weight: number;
  letterSpacing: number;
}

export const typeScale = {
  displayLarge: { size: 57, lineHeight: 64, weight: 400, letterSpacing: 0 },
  displayMedium: { size: 45, lineHeight: 52, weight: 400, letterSpacing: 0 },
  displaySmall: { size: 36, lineHeight: 44, weight: 400, letterSpacing: 0 },
  headlineLarge: { size: 32, lineHeight: 40, weight: 400, letterSpacing: 0 },
  headlineMedium: { size: 28, lineHeight: 36, weight: 400, letterSpacing: 0 },
  headlineMediumEmphasized: { size: 28, lineHeight: 36, weight: 600, letterSpacing: 0 },
  headlineSmall: { size: 24, lineHeight: 32, weight: 400, letterSpacing: 0 },
  titleLarge: { size: 22, lineHeight: 28, weight: 400, letterSpacing: 0 },
  titleMedium: { size: 16, lineHeight: 24, weight: 500, letterSpacing: 0.15 },
  titleSmall: { size: 14, lineHeight: 20, weight: 500, letterSpacing: 0.1 },
  bodyLarge: { size: 16, lineHeight: 24, weight: 400, letterSpacing: 0.5 },
  bodyMedium: { size: 14, lineHeight: 20, weight: 400, letterSpacing: 0.25 },
  bodySmall: { size: 12, lineHeight: 16, weight: 400, letterSpacing: 0.4 },
  labelLarge: { size: 14, lineHeight: 20, weight: 500, letterSpacing: 0.1 },
  labelMedium: { size: 12, lineHeight: 16, weight: 500, letterSpacing: 0.5 },
  labelSmall: { size: 11, lineHeight: 16, weight: 500, letterSpacing: 0.5 },
  code: { size: 36, lineHeight: 44, weight: 500, letterSpacing: 0 },
} as const satisfies Record<string, TypeStyle>;

export type TextVariant = keyof typeof typeScale;

export function variantClass(variant: TextVariant): string {
  return "text-" + kebab(variant);
}

export const TONE = [
  "onSurface",
  "onSurfaceVariant",
  "primary",
  "onPrimary",
  "onPrimaryContainer",
  "onSecondaryContainer",
  "error",
  "onError",
  "onErrorContainer",
  "onSuccessContainer",
  "onWarningContainer",
] as const satisfies readonly ColorRole[];

export type Tone = (typeof TONE)[number];

export function toneClass(tone: Tone): string {
  return "text-" + kebab(tone);
}

export const radius = {
  listInner: 4,
  leading: 16,
  chip: 20,
  list: 20,
  card: 24,
  dialog: 28,
  full: 999,
} as const;

export const spacing = [4, 8, 12, 16, 20, 24, 32, 40, 48, 64] as const;
export const minTouchTarget = 48;
export const CODE_LENGTH = 6;
