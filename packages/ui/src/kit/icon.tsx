import type { CSSProperties } from "react";
import glyphs from "./icon-glyphs.json";
import fontFile from "./fonts/material-symbols-rounded-subset.woff2";
import { toneClass, type Tone } from "./tokens";
import { cx } from "./text";

export type IconName = keyof typeof glyphs;

/** Glyph name to the code point of that glyph in the icon font. */
export const ICON_GLYPHS: Readonly<Record<IconName, number>> = Object.freeze(
  Object.fromEntries(Object.entries(glyphs).map(([name, hex]) => [name, parseInt(hex, 16)])) as Record<IconName, number>,
);

export const ICON_FONT = "MaterialSymbolsRounded";
export const ICON_FONT_FILE: string = fontFile;

/** Registers and loads the icon font; resolves either way (a failed font holds nothing back). */
export async function loadIconFont(): Promise<boolean> {
  if (typeof FontFace === "undefined" || typeof document === "undefined" || !document.fonts) return false;
  try {
    const face = new FontFace(ICON_FONT, `url(${ICON_FONT_FILE}) format("woff2")`, { display: "block" });
    document.fonts.add(face);
    await face.load();
    return true;
  } catch {
    return false;
  }
}

export interface IconProps {
  name: string;
  size?: number;
  tone?: Tone;
  colorClass?: string;
  color?: string;
  className?: string;
}

export function Icon({ name, size = 24, tone = "onSurface", colorClass, color, className }: IconProps) {
  const cp = (ICON_GLYPHS as Record<string, number>)[name];
  const style: CSSProperties = {
    fontFamily: ICON_FONT,
    fontSize: size,
    lineHeight: `${size}px`,
    width: size,
    height: size,
    fontWeight: 400,
    fontStyle: "normal",
    textAlign: "center",
    flexShrink: 0,
    display: "inline-block",
    overflow: "hidden",
    userSelect: "none",
    ...(color ? { color } : {}),
  };
  return (
    <span aria-hidden="true" className={cx(!color && (colorClass ?? toneClass(tone)), className)} style={style}>
      {cp === undefined ? "" : String.fromCodePoint(cp)}
    </span>
  );
}
