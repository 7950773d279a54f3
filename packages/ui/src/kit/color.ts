// Colour arithmetic of the kit: hex parsing, contrast ratios, alpha and the CSS channel variables.
import {
  COLOR_ROLES,
  ILLUSTRATION_KEYS,
  illustrationVariable,
  roleVariable,
  type IllustrationColors,
  type Palette,
} from "./palette";

export interface Rgba {
  r: number;
  g: number;
  b: number;
  a: number;
}

export function parseHex(text: string): Rgba {
  const digits = text.startsWith("#") ? text.slice(1) : text;
  if (!/^[0-9a-fA-F]+$/.test(digits) || ![3, 6, 8].includes(digits.length)) {
    throw new Error("not a hex colour: " + text);
  }
  const full = digits.length === 3 ? [...digits].map((d) => d + d).join("") : digits;
  const at = (i: number) => parseInt(full.slice(i, i + 2), 16);
  return { r: at(0), g: at(2), b: at(4), a: full.length === 8 ? at(6) / 255 : 1 };
}

function channel(c: number): number {
  const v = c / 255;
  return v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
}

function luminance(c: { r: number; g: number; b: number }): number {
  return 0.2126 * channel(c.r) + 0.7152 * channel(c.g) + 0.0722 * channel(c.b);
}

export function contrastRatio(foreground: string, background: string): number {
  const fg = parseHex(foreground);
  const bg = parseHex(background);
  const mix = (f: number, b: number) => f * fg.a + b * (1 - fg.a);
  const composed = { r: mix(fg.r, bg.r), g: mix(fg.g, bg.g), b: mix(fg.b, bg.b) };
  const l1 = luminance(composed);
  const l2 = luminance(bg);
  const [lighter, darker] = l1 >= l2 ? [l1, l2] : [l2, l1];
  return (lighter + 0.05) / (darker + 0.05);
}

export function withAlpha(colour: string, alpha: number): string {
  let c: Rgba;
  try {
    c = parseHex(colour);
  } catch {
    c = { r: 0, g: 0, b: 0, a: 1 };
  }
  const a = Math.round(c.a * alpha * 1000) / 1000;
  return `rgba(${c.r}, ${c.g}, ${c.b}, ${a})`;
}

function channels(colour: string): string {
  const c = parseHex(colour);
  return `${c.r} ${c.g} ${c.b}`;
}

export function cssVariables(palette: Palette, illustration: IllustrationColors): Record<string, string> {
  const out: Record<string, string> = {};
  for (const role of COLOR_ROLES) out[roleVariable(role)] = channels(palette[role]);
  for (const key of ILLUSTRATION_KEYS) out[illustrationVariable(key)] = channels(illustration[key]);
  return out;
}
