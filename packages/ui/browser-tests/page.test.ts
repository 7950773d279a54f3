import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { artifact, servedBrowser } from "./harness";

const live = servedBrowser();
const SCHEMES = ["light", "dark"] as const;

// A stand-in shell whose first state lists two nearby devices and no paired one, so that the
// introduction shows at start and its find step has rows.
const SHELL_STUB = `
  window.__calls = [];
  const state = {
    hostName: "PC", engine: { state: "ready", mode: "extend", line: "" },
    session: { state: "idle", line: "Not connected.", canDisconnect: false },
    inputAllowed: true, paired: [],
    devices: [
      { id: "tab-wifi", name: "Galaxy Tab S10 FE+", link: "wifi", canConnect: true, favorite: true, batteryPercent: 80,
        panelWidth: 2880, panelHeight: 1800,
        connections: [{ id: "tab-wifi", link: "wifi", canConnect: true }, { id: "tab-usb", link: "usb", canConnect: true }] },
      { id: "phone-wifi", name: "moto g24", link: "wifi", canConnect: true, panelWidth: 1080, panelHeight: 2340 },
    ],
  };
  const answers = {
    app_info: { version: "0.1.2", osName: "windows", osBuild: 26100, firstRelease: false },
    ui_settings: { language: "en", introductionCompletedVersion: 0, updateAutomatically: true, shareUsageData: true },
    start_at_sign_in: false, get_state: JSON.stringify(state), account_state: null, update_state: null, save_ui_settings: true,
  };
  window.__LUMARO_SHELL__ = {
    core: { invoke: async (command, args) => { window.__calls.push({ command, args }); return command === "ready" ? [] : answers[command] ?? null; } },
    event: { listen: async () => () => {} },
  };
`;

async function open(query: string, scheme: "light" | "dark", stub = false): Promise<Page> {
  const page = await live.browser.newPage({ viewport: { width: 800, height: 600 }, colorScheme: scheme });
  if (stub) await page.addInitScript(SHELL_STUB);
  await page.goto(live.server.url + query);
  return page;
}

describe("the embedded page", () => {
  it("never scrolls itself: the root fills the window and the page's own panel scrolls", async () => {
    const page = await open("?demo=streaming", "light");
    await page.getByRole("tab", { name: "Settings" }).click();
    await page.getByRole("heading", { level: 1, name: "Settings" }).waitFor();
    await page.mouse.move(500, 300);
    await page.mouse.wheel(0, 2000);
    await page.waitForFunction(() => document.querySelector('[role="tabpanel"]')!.scrollTop > 0);
    const facts = await page.evaluate(() => {
      const root = document.getElementById("root")!;
      const panel = document.querySelector('[role="tabpanel"]')!;
      return {
        body: getComputedStyle(document.body).overflow,
        root: [getComputedStyle(root).display, root.getBoundingClientRect().height],
        pageScrolls: document.scrollingElement!.scrollHeight > innerHeight || scrollY !== 0,
        panelScrolled: panel.scrollTop > 0,
        viewport: document.querySelector('meta[name="viewport"]')!.getAttribute("content"),
      };
    });
    expect(facts).toEqual({
      body: "hidden",
      root: ["flex", 600],
      pageScrolls: false,
      panelScrolled: true,
      viewport: "width=device-width, initial-scale=1, shrink-to-fit=no",
    });
    await page.close();
  });

  it("loads its stylesheet and one deferred classic script by absolute paths", async () => {
    const page = await open("?demo=empty", "light");
    await page.getByRole("tablist").waitFor();
    const origin = new URL(live.server.url).origin;
    const refs = await page.evaluate(() => ({
      scripts: [...document.scripts].map((s) => [s.getAttribute("src"), s.defer, s.type, s.parentElement?.tagName, s === document.body.lastElementChild]),
      links: [...document.head.querySelectorAll("link")].map((l) => [l.rel, l.getAttribute("href"), l.getAttribute("as")]),
      sheets: document.styleSheets.length,
    }));
    expect(refs.scripts).toHaveLength(1);
    const [src, defer, type, parent, last] = refs.scripts[0]!;
    expect([String(src).startsWith("/assets/"), defer, type, parent, last]).toEqual([true, true, "", "BODY", true]);
    const [preload, sheet] = refs.links;
    expect(preload).toEqual(["preload", sheet![1], "style"]);
    expect(sheet![0]).toBe("stylesheet");
    expect(String(sheet![1]).startsWith("/assets/")).toBe(true);
    expect(refs.sheets).toBe(2);
    expect(origin).toMatch(/^http:\/\/127\.0\.0\.1:/);
    await page.close();
  });

  it("asks for scripts when they are off", async () => {
    const context = await live.browser.newContext({ javaScriptEnabled: false });
    const page = await context.newPage();
    await page.goto(live.server.url);
    expect((await page.locator("body").innerText()).trim()).toBe("KIVO needs JavaScript. Turn it on to use this app.");
    await context.close();
  });
});

describe("screens at 800 × 600", () => {
  it("the introduction's find step lists the nearby devices as rows of the devices page", async () => {
    for (const scheme of SCHEMES) {
      const page = await open("", scheme, true);
      await page.locator("#intro-title").waitFor();
      await page.getByRole("button", { name: "Get started", exact: true }).click();
      await page.getByRole("button", { name: "KIVO is already on my device", exact: true }).click();
      await page.getByRole("button", { name: "Next", exact: true }).click();
      const list = page.getByRole("list", { name: "Nearby" });
      await list.waitFor();
      expect(await list.getByRole("listitem").count()).toBe(2);
      expect(await list.getByRole("img", { name: "Favorite" }).count()).toBe(1);
      await page.screenshot({ path: artifact(`intro-find-rows-${scheme}.png`) });
      await page.close();
    }
  });

  it("the settings page's sections", async () => {
    for (const scheme of SCHEMES) {
      const page = await open("?demo=streaming", scheme);
      await page.getByRole("tab", { name: "Settings" }).click();
      await page.getByRole("heading", { level: 2, name: "General" }).waitFor();
      await page.screenshot({ path: artifact(`settings-800-${scheme}.png`) });
      await page.getByRole("heading", { level: 2, name: "Paired devices" }).scrollIntoViewIfNeeded();
      await page.screenshot({ path: artifact(`settings-paired-800-${scheme}.png`) });
      await page.close();
    }
  });
});
