import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import { embeddedPage } from "./tools/page";

// The desktop app serves the build under a content-security policy without inline script:
// one classic script file (deferred), one stylesheet, no module-preload polyfill, every asset a
// file of its own, all named by absolute paths on the app's origin.
export default defineConfig({
  plugins: [react(), embeddedPage()],
  base: "/",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2022",
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    rollupOptions: {
      output: {
        format: "iife",
        inlineDynamicImports: true,
        entryFileNames: "assets/index-[hash].js",
        assetFileNames: "assets/[name]-[hash][extname]",
      },
    },
  },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}"],
    setupFiles: ["src/test-setup.ts"],
  },
});
