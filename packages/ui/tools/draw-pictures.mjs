#!/usr/bin/env node
// Draws the introduction's pictures from the vector scenes below, once in each colour scheme's
// illustration colours, and writes them as WebP files (800 x 603) into src/kit/pictures/
// ("<stem>.webp" light, "<stem>-dark.webp" dark), through Debian's chromium.
import { readFileSync, writeFileSync, mkdirSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const OUT = join(dirname(fileURLToPath(import.meta.url)), "../src/kit/pictures");
const W = 800;
const H = 603;
const SCHEMES = JSON.parse(readFileSync(join(dirname(fileURLToPath(import.meta.url)), "../src/kit/illustration-colors.json"), "utf8"));
// The colours the scenes are drawn in; set per scheme below.
let C;
const useScheme = (s) => {
  C = { bg: s.bg, body: s.deviceBody, stroke: s.deviceStroke, screen: s.screen, accent: s.accent, warm: s.warm, accent2: s.accent2 };
};

const frame = (inner) =>
  `<svg xmlns="http://www.w3.org/2000/svg" width="${W}" height="${H}" viewBox="0 0 ${W} ${H}">` +
  `<rect width="${W}" height="${H}" rx="48" fill="${C.bg}"/>` +
  `<circle cx="120" cy="110" r="60" fill="${C.screen}" opacity="0.7"/><circle cx="690" cy="500" r="80" fill="${C.screen}" opacity="0.6"/>` +
  inner +
  `</svg>`;

const laptop = (x, y, w, h, screenInner = "") =>
  `<rect x="${x}" y="${y}" width="${w}" height="${h}" rx="18" fill="${C.body}" stroke="${C.stroke}" stroke-width="6"/>` +
  `<rect x="${x + 18}" y="${y + 18}" width="${w - 36}" height="${h - 36}" rx="8" fill="${C.screen}"/>` +
  screenInner +
  `<path d="M${x - 40} ${y + h + 6} h${w + 80} l-24 26 h${-(w + 32)} z" fill="${C.body}" stroke="${C.stroke}" stroke-width="6" stroke-linejoin="round"/>`;

const tablet = (x, y, w, h, screenInner = "") =>
  `<rect x="${x}" y="${y}" width="${w}" height="${h}" rx="22" fill="${C.body}" stroke="${C.stroke}" stroke-width="6"/>` +
  `<rect x="${x + 14}" y="${y + 14}" width="${w - 28}" height="${h - 28}" rx="10" fill="${C.screen}"/>` +
  screenInner;

const windowBox = (x, y, w, h, color) =>
  `<rect x="${x}" y="${y}" width="${w}" height="${h}" rx="8" fill="${C.body}" stroke="${C.accent2}" stroke-width="4"/>` +
  `<rect x="${x}" y="${y}" width="${w}" height="18" rx="8" fill="${color}"/>`;

const appIcon = (cx, cy, r) =>
  `<rect x="${cx - r}" y="${cy - r}" width="${2 * r}" height="${2 * r}" rx="${r * 0.45}" fill="${C.accent2}"/>` +
  `<rect x="${cx - r * 0.55}" y="${cy - r * 0.4}" width="${r * 0.7}" height="${r * 0.55}" rx="4" fill="${C.body}"/>` +
  `<rect x="${cx + r * 0.05}" y="${cy - r * 0.15}" width="${r * 0.5}" height="${r * 0.6}" rx="4" fill="${C.accent}"/>`;

const wifiArcs = (cx, cy, s) =>
  [1, 2, 3]
    .map((i) => `<path d="M${cx - i * s} ${cy - i * s * 0.2} A${i * s * 1.2} ${i * s * 1.2} 0 0 1 ${cx + i * s} ${cy - i * s * 0.2}" fill="none" stroke="${C.accent2}" stroke-width="10" stroke-linecap="round"/>`)
    .join("") + `<circle cx="${cx}" cy="${cy + 8}" r="10" fill="${C.accent2}"/>`;

const sparkle = (x, y, s, color) => `<rect x="${x - s / 2}" y="${y - s / 2}" width="${s}" height="${s}" rx="${s / 5}" transform="rotate(45 ${x} ${y})" fill="${color}"/>`;

const scenes = () => ({
  welcome: frame(
    laptop(130, 170, 340, 230, windowBox(170, 210, 150, 100, C.accent) + windowBox(300, 280, 130, 80, C.warm)) +
      tablet(520, 200, 190, 250, windowBox(545, 250, 140, 110, C.warm)) +
      `<path d="M470 300 q30 -40 60 0" fill="none" stroke="${C.accent}" stroke-width="8" stroke-linecap="round" stroke-dasharray="2 16"/>` +
      sparkle(700, 160, 26, C.warm) + sparkle(110, 470, 18, C.accent) + sparkle(500, 130, 14, C.accent2),
  ),
  "which-computer": frame(
    laptop(110, 180, 330, 220, windowBox(150, 220, 170, 110, C.accent)) +
      tablet(500, 190, 200, 230, windowBox(525, 240, 150, 100, C.warm)) +
      `<circle cx="690" cy="190" r="38" fill="${C.accent2}"/><path d="M672 190 l12 13 l24 -26" fill="none" stroke="${C.body}" stroke-width="9" stroke-linecap="round" stroke-linejoin="round"/>` +
      `<path d="M450 300 h36 m-14 -14 l14 14 l-14 14" fill="none" stroke="${C.accent2}" stroke-width="8" stroke-linecap="round" stroke-linejoin="round"/>` +
      sparkle(120, 120, 22, C.warm) + sparkle(560, 490, 16, C.accent),
  ),
  download: frame(
    tablet(300, 110, 200, 380, appIcon(400, 250, 44) + `<rect x="340" y="330" width="120" height="14" rx="7" fill="${C.body}"/><rect x="340" y="330" width="80" height="14" rx="7" fill="${C.accent}"/>`) +
      `<circle cx="560" cy="150" r="52" fill="${C.warm}"/><path d="M560 122 v52 m-20 -20 l20 20 l20 -20" fill="none" stroke="${C.stroke}" stroke-width="9" stroke-linecap="round" stroke-linejoin="round"/>` +
      sparkle(230, 170, 24, C.accent) + sparkle(590, 440, 18, C.warm) + sparkle(210, 420, 14, C.accent2),
  ),
  "same-wifi": frame(
    laptop(100, 230, 300, 200, windowBox(140, 270, 130, 80, C.accent)) +
      tablet(530, 250, 170, 220, windowBox(552, 300, 126, 80, C.warm)) +
      wifiArcs(460, 190, 34) +
      sparkle(660, 150, 22, C.warm) + sparkle(120, 150, 16, C.accent),
  ),
  "open-app": frame(
    tablet(290, 100, 220, 400, appIcon(400, 250, 56) + `<rect x="340" y="340" width="120" height="16" rx="8" fill="${C.accent2}" opacity="0.5"/><rect x="355" y="370" width="90" height="12" rx="6" fill="${C.accent2}" opacity="0.3"/>`) +
      `<path d="M560 260 c40 -10 70 20 60 60" fill="none" stroke="${C.accent}" stroke-width="8" stroke-linecap="round" stroke-dasharray="2 16"/>` +
      `<circle cx="600" cy="360" r="44" fill="${C.body}" stroke="${C.stroke}" stroke-width="6"/><path d="M585 360 a15 15 0 1 1 30 0" fill="none" stroke="${C.accent2}" stroke-width="7" stroke-linecap="round"/>` +
      sparkle(220, 160, 22, C.warm) + sparkle(230, 440, 16, C.accent) + sparkle(620, 150, 14, C.accent2),
  ),
});

const browser = await chromium.launch({ executablePath: process.env.CHROMIUM_PATH ?? "/usr/bin/chromium", args: ["--no-sandbox"] });
const page = await browser.newPage();
mkdirSync(OUT, { recursive: true });
for (const [scheme, suffix] of [["light", ""], ["dark", "-dark"]]) {
  useScheme(SCHEMES[scheme]);
  for (const [stem, svg] of Object.entries(scenes())) {
    const data = await page.evaluate(
      async ({ svg, w, h }) => {
        const img = new Image();
        img.src = "data:image/svg+xml;base64," + btoa(svg);
        await img.decode();
        const canvas = document.createElement("canvas");
        canvas.width = w;
        canvas.height = h;
        canvas.getContext("2d").drawImage(img, 0, 0);
        return canvas.toDataURL("image/webp", 0.9);
      },
      { svg, w: W, h: H },
    );
    if (!data.startsWith("data:image/webp;base64,")) throw new Error("chromium did not encode WebP");
    writeFileSync(join(OUT, stem + suffix + ".webp"), Buffer.from(data.split(",")[1], "base64"));
    console.log(stem + suffix + ".webp");
  }
}
await browser.close();
