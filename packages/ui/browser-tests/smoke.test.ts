import { describe, expect, it } from "vitest";
import { artifact, servedBrowser } from "./harness";

const live = servedBrowser();

// A stand-in for the desktop app's injected API: records every invoke, and on "ready" notes
// whether the page had painted.
const SHELL_STUB = `
  window.__calls = [];
  window.__violations = [];
  document.addEventListener("securitypolicyviolation", (e) => window.__violations.push(e.violatedDirective));
  const answers = {
    app_info: { version: "0.1.2", osName: "windows", osBuild: 26100, firstRelease: false },
    ui_settings: { language: "system", introductionCompletedVersion: 1, updateAutomatically: true, shareUsageData: true },
    start_at_sign_in: false,
    get_state: null,
    account_state: null,
    update_state: null,
  };
  window.__LUMARO_SHELL__ = {
    core: {
      invoke: async (command, args) => {
        const call = { command, args };
        if (command === "ready") call.painted = performance.getEntriesByType("paint").length > 0;
        window.__calls.push(call);
        return command === "ready" ? [] : answers[command] ?? null;
      },
    },
    event: { listen: async () => () => {} },
  };
`;

describe("production build in chromium", () => {
  it("loads under the policy on the shell's API and says ready after the first paint", async () => {
    const page = await live.browser.newPage({ viewport: { width: 1024, height: 680 } });
    const errors: string[] = [];
    page.on("pageerror", (e) => errors.push(e.message));
    await page.addInitScript(SHELL_STUB);
    await page.goto(live.server.url);
    await page.waitForFunction(() => (window as unknown as { __calls: { command: string }[] }).__calls.some((c) => c.command === "ready"));
    const calls = await page.evaluate(() => (window as unknown as { __calls: { command: string; painted?: boolean }[] }).__calls);
    const ready = calls.filter((c) => c.command === "ready");
    expect(ready).toHaveLength(1);
    expect(ready[0]!.painted).toBe(true);
    expect(calls.map((c) => c.command)).toContain("update_tray");
    expect(await page.getByRole("tab", { name: "Devices" }).getAttribute("aria-selected")).toBe("true");
    expect(await page.evaluate(() => document.documentElement.lang)).toBe("en");
    expect(await page.evaluate(() => (window as unknown as { __violations: string[] }).__violations)).toEqual([]);
    expect(errors).toEqual([]);
    const iconFont = await page.evaluate(() => document.fonts.check("24px MaterialSymbolsRounded"));
    expect(iconFont).toBe(true);
    await page.screenshot({ path: artifact("shell-devices-light.png") });
    await page.close();
  });

  it("runs on the demo transport without the shell's API, in both schemes", async () => {
    for (const scheme of ["light", "dark"] as const) {
      const page = await live.browser.newPage({ viewport: { width: 1024, height: 680 }, colorScheme: scheme });
      await page.goto(live.server.url + "?demo=streaming");
      await page.getByRole("tablist").waitFor();
      await page.getByRole("tab", { name: "Settings" }).click();
      expect(await page.getByRole("heading", { level: 1 }).textContent()).toBe("Settings");
      await page.screenshot({ path: artifact(`demo-settings-${scheme}.png`) });
      await page.close();
    }
  });

  it("still draws the page when the icon font cannot load", async () => {
    live.server.missing.add(".woff2");
    try {
      const page = await live.browser.newPage();
      await page.addInitScript(SHELL_STUB);
      await page.goto(live.server.url);
      await page.waitForFunction(() => (window as unknown as { __calls: { command: string }[] }).__calls.some((c) => c.command === "ready"));
      expect(await page.getByRole("tablist").count()).toBe(1);
      await page.close();
    } finally {
      live.server.missing.delete(".woff2");
    }
  });
});
