import { defineConfig } from "vitest/config";

// Chromium tests over the production build in dist/ (built first by `npm run test:browser`).
export default defineConfig({
  test: {
    environment: "node",
    include: ["browser-tests/**/*.test.ts"],
    testTimeout: 60_000,
    hookTimeout: 60_000,
    fileParallelism: false,
  },
});
