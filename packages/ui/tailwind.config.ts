import type { Config } from "tailwindcss";
import { COLOR_ROLES, ILLUSTRATION_KEYS, kebab, roleVariable, illustrationVariable } from "./src/kit/palette";
import { typeScale, radius, TONE } from "./src/kit/tokens";
import { cssVariables } from "./src/kit/color";
import { androidPalette, illustrationPalette } from "./src/kit/palette";
import plugin from "tailwindcss/plugin";

// Colour classes read the "R G B" channel variables that the theme sets, so "/N" opacity works.
const colors: Record<string, string> = {
  transparent: "transparent",
  current: "currentColor",
  white: "#FFFFFF",
  black: "#000000",
};
for (const role of COLOR_ROLES) colors[kebab(role)] = `rgb(var(${roleVariable(role)}) / <alpha-value>)`;
for (const key of ILLUSTRATION_KEYS) colors["illus-" + kebab(key)] = `rgb(var(${illustrationVariable(key)}) / <alpha-value>)`;

const fontSize: Record<string, [string, { lineHeight: string; fontWeight: string; letterSpacing: string }]> = {};
for (const [name, style] of Object.entries(typeScale)) {
  fontSize[kebab(name)] = [
    `${style.size}px`,
    { lineHeight: `${style.lineHeight}px`, fontWeight: String(style.weight), letterSpacing: `${style.letterSpacing}px` },
  ];
}

const borderRadius: Record<string, string> = { none: "0", DEFAULT: "4px" };
for (const [name, px] of Object.entries(radius)) borderRadius[kebab(name)] = `${px}px`;

// Text variants and tones are named through helpers, so their classes never appear literally.
const safelist = [
  ...Object.keys(typeScale).map((name) => "text-" + kebab(name)),
  ...TONE.map((tone) => "text-" + kebab(tone)),
];

export default {
  content: ["./index.html", "./src/**/*.{ts,tsx}"],
  safelist,
  theme: {
    colors,
    fontSize,
    borderRadius: { ...borderRadius, "2": "2px", "8": "8px" },
    extend: {
      fontFamily: {
        sans: ["system-ui", "Segoe UI", "sans-serif"],
        icon: ["MaterialSymbolsRounded"],
      },
    },
  },
  plugins: [
    // The light scheme is the stylesheet's default; the theme provider sets the current one.
    plugin(({ addBase }) => {
      addBase({ ":root": cssVariables(androidPalette.light, illustrationPalette.light) });
    }),
  ],
} satisfies Config;
