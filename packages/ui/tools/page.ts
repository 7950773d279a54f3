// The page the desktop app serves as index.html: written whole from the built file names, so
// that it holds no inline script and names its stylesheet and script by their absolute keys.
import type { Plugin } from "vite";

export const PAGE_STYLE = "html, body { height: 100%; } body { overflow: hidden; } #root { display: flex; height: 100%; flex: 1; }";
export const NO_SCRIPT_NOTICE = "KIVO needs JavaScript. Turn it on to use this app.";

/** The page over the stylesheet's and the script's addresses. */
export function pageHtml(stylesheet: string, script: string): string {
  return [
    "<!doctype html>",
    '<html lang="en">',
    "  <head>",
    '    <meta charset="utf-8" />',
    '    <meta name="viewport" content="width=device-width, initial-scale=1, shrink-to-fit=no" />',
    "    <title>KIVO</title>",
    `    <style>${PAGE_STYLE}</style>`,
    `    <link rel="preload" href="${stylesheet}" as="style" />`,
    `    <link rel="stylesheet" href="${stylesheet}" />`,
    "  </head>",
    "  <body>",
    `    <noscript>${NO_SCRIPT_NOTICE}</noscript>`,
    '    <div id="root"></div>',
    `    <script src="${script}" defer></script>`,
    "  </body>",
    "</html>",
    "",
  ].join("\n");
}

/** Replaces the built index.html with `pageHtml` of the one stylesheet and the one script. */
export function embeddedPage(): Plugin {
  let base = "/";
  return {
    name: "lumaro-embedded-page",
    apply: "build",
    configResolved(config) {
      base = config.base;
    },
    transformIndexHtml: {
      order: "post",
      handler(_html, ctx) {
        const files = Object.values(ctx.bundle ?? {});
        const scripts = files.filter((f) => f.type === "chunk" && f.isEntry).map((f) => f.fileName);
        const styles = files.filter((f) => f.type === "asset" && f.fileName.endsWith(".css")).map((f) => f.fileName);
        if (scripts.length !== 1 || styles.length !== 1) {
          throw new Error(`the page needs one script and one stylesheet, the build has ${scripts.length} and ${styles.length}`);
        }
        return pageHtml(base + styles[0], base + scripts[0]);
      },
    },
  };
}
