import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { DEMO_NAMES } from "../src/bridge/demo/states";
import { artifact, servedBrowser } from "./harness";

const live = servedBrowser();

async function open(query: string, scheme: "light" | "dark" = "light"): Promise<{ page: Page; errors: string[] }> {
  const page = await live.browser.newPage({ viewport: { width: 1100, height: 900 }, colorScheme: scheme });
  const errors: string[] = [];
  page.on("pageerror", (e) => errors.push(e.message));
  page.setDefaultTimeout(10_000);
  await page.goto(live.server.url + query);
  // A dialog hides the page from assistive technology, so the heading is found as an element.
  await page.locator("h1", { hasText: "Devices" }).waitFor();
  return { page, errors };
}

describe("every demo state", () => {
  it.each(DEMO_NAMES)("%s draws in both schemes", async (name) => {
    for (const scheme of ["light", "dark"] as const) {
      const { page, errors } = await open(`?demo=${name}`, scheme);
      await page.getByRole("progressbar", { name: "KIVO is starting" }).waitFor({ state: "detached" });
      expect(await page.locator("h1").count()).toBe(1);
      await page.screenshot({ path: artifact(`devices-${name}-${scheme}.png`), fullPage: true });
      expect(errors).toEqual([]);
      await page.close();
    }
  });
});

const focusedName = (page: Page) =>
  page.evaluate(() => {
    const el = document.activeElement as HTMLElement | null;
    return el?.getAttribute("aria-label") ?? el?.id ?? el?.tagName ?? null;
  });

describe("flows", () => {
  it("connects a nearby device and shows it streaming", async () => {
    const { page, errors } = await open("?demo=devices");
    await page.getByRole("button", { name: "Connect Samsung Android by Wi-Fi" }).click();
    await page.getByText("Connecting to Samsung Android…").waitFor();
    await page.getByText("Extra monitor · Connected by Wi-Fi").waitFor();
    expect(await page.getByRole("heading", { level: 2, name: "Samsung Android" }).count()).toBe(1);
    expect(await page.getByRole("button", { name: "Connect Samsung Android by Wi-Fi" }).count()).toBe(0);
    await page.getByRole("button", { name: "Disconnect Samsung Android" }).click();
    await page.getByRole("button", { name: "Connect Samsung Android by Wi-Fi" }).waitFor();
    expect(errors).toEqual([]);
    await page.close();
  });

  it("asks before replacing the stream, also for a device's second connection, and gives the focus back", async () => {
    const { page } = await open("?demo=streamingUsb");
    const wifi = page.locator("#connect-0-wifi");
    await wifi.click();
    const dialog = page.getByRole("dialog", { name: "Replace Quelmark's tablet with moto g24?" });
    await dialog.waitFor();
    expect(await dialog.getByText("To keep", { exact: false }).count()).toBe(0);
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    expect(await focusedName(page)).toBe("Connect moto g24 by Wi-Fi");
    await page.locator("#connect-0").click();
    await dialog.waitFor();
    await page.locator("#replace-confirm").click();
    await dialog.waitFor({ state: "detached" });
    await page.getByRole("heading", { level: 2, name: "moto g24" }).waitFor();
    await page.getByText("Extra monitor · Connected by USB cable").waitFor();
    await page.close();
  });

  it("turns the streaming device", async () => {
    const { page } = await open("?demo=streaming");
    await page.getByText("2880 × 1800 at 60 Hz · HEVC").waitFor();
    await page.getByRole("button", { name: "Turn Quelmark's tablet to portrait" }).click();
    await page.getByRole("button", { name: "Turn Quelmark's tablet to landscape" }).waitFor();
    await page.getByText("1800 × 2880 at 60 Hz · HEVC").waitFor();
    await page.close();
  });

  it("renames a paired device, refusing too long a name", async () => {
    const { page } = await open("?demo=devices");
    await page.getByRole("button", { name: "Rename moto g24" }).click();
    const dialog = page.getByRole("dialog", { name: "Rename moto g24" });
    await dialog.waitFor();
    const field = dialog.getByRole("textbox", { name: "Name on this computer" });
    expect(await focusedName(page)).toBe("Name on this computer");
    await field.fill("x".repeat(41));
    await dialog.getByText("Use 40 characters or fewer.").waitFor();
    expect(await dialog.getByRole("button", { name: "Save" }).isDisabled()).toBe(true);
    await field.fill("  Desk phone ");
    await page.screenshot({ path: artifact("dialog-rename-light.png") });
    await field.press("Enter");
    await dialog.waitFor({ state: "detached" });
    await page.getByRole("listitem", { name: /^Desk phone, Paired/ }).waitFor();
    expect(await focusedName(page)).toBe("Rename Desk phone");
    await page.close();
  });

  it("forgets a paired device after asking", async () => {
    const { page } = await open("?demo=streaming");
    const forget = page.getByRole("button", { name: "Forget Quelmark's tablet" });
    await forget.click();
    const dialog = page.getByRole("dialog", { name: "Forget Quelmark's tablet?" });
    await dialog.waitFor();
    await dialog.getByRole("button", { name: "Cancel" }).click();
    await dialog.waitFor({ state: "detached" });
    expect(await focusedName(page)).toBe("Forget Quelmark's tablet");
    await forget.click();
    await dialog.getByRole("button", { name: "Forget" }).click();
    await dialog.waitFor({ state: "detached" });
    await forget.waitFor({ state: "detached" });
    expect(await page.getByRole("button", { name: "Rename Quelmark's tablet" }).count()).toBe(0);
    await page.close();
  });
});

describe("dialogs", () => {
  it("keep the focus inside, leave the page inert and close on Escape", async () => {
    const { page } = await open("?demo=orientation");
    const dialog = page.getByRole("dialog", { name: "How will you hold Quelmark's tablet?" });
    await dialog.waitFor();
    expect(await page.evaluate(() => document.activeElement?.id)).toBe("orientation-landscape");
    const seen: (string | null)[] = [];
    for (let i = 0; i < 5; i++) {
      await page.keyboard.press("Tab");
      seen.push(await focusedName(page));
    }
    expect(seen).toEqual(["Portrait", "Remember this choice for this device", "Decide later", "Done", "Landscape"]);
    await page.keyboard.press("Shift+Tab");
    expect(await focusedName(page)).toBe("Done");
    expect(await page.evaluate(() => !!document.querySelector("[inert] h1"))).toBe(true);
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    await page.close();
  });

  it("chooses an orientation with the keys", async () => {
    const { page } = await open("?demo=orientation");
    const dialog = page.getByRole("dialog");
    await dialog.waitFor();
    await page.keyboard.press("ArrowRight");
    expect(await dialog.getByRole("radio", { name: "Portrait" }).getAttribute("aria-checked")).toBe("true");
    expect(await page.evaluate(() => document.activeElement?.id)).toBe("orientation-portrait");
    await page.locator("#orientation-done").click();
    await dialog.waitFor({ state: "detached" });
    await page.close();
  });

  it("shows the pairing code digit by digit for assistive technology and cancels it", async () => {
    const { page } = await open("?demo=pairing");
    const dialog = page.getByRole("dialog", { name: "Pair Samsung Android" });
    await dialog.waitFor();
    await dialog.getByRole("img", { name: "Pairing code 4 8 2 9 1 3" }).waitFor();
    expect(await page.evaluate(() => document.activeElement?.id)).toBe("pairing-cancel");
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    await page.close();
  });

  it.each(["light", "dark"] as const)("look right in the %s scheme", async (scheme) => {
    const shots: [string, string, (page: Page) => Promise<void>][] = [
      ["pairing", "?demo=pairing", async () => {}],
      ["orientation", "?demo=orientation", async () => {}],
      ["replace", "?demo=twoDevices", async (page) => page.locator("#connect-0").click()],
      ["forget", "?demo=streaming", async (page) => page.getByRole("button", { name: "Forget Quelmark's tablet" }).click()],
      ["details", "?demo=devices", async (page) => {
        await page.getByRole("button", { name: "Details of moto g24" }).click();
        await page.getByRole("button", { name: "Connection details of moto g24" }).click();
      }],
      ["howToUpdate", "?demo=versionMismatch", async (page) => page.getByRole("button", { name: "How to update" }).click()],
    ];
    for (const [name, query, act] of shots) {
      const { page, errors } = await open(query, scheme);
      await act(page);
      await page.getByRole("dialog").waitFor();
      await page.screenshot({ path: artifact(`dialog-${name}-${scheme}.png`) });
      expect(errors).toEqual([]);
      await page.close();
    }
  });
});

// A shell that answers the start loads and lets the test push app states.
const PUSHING_SHELL = `
  const handlers = {};
  window.__push = (state) => (handlers["lm-state"] || []).forEach((h) => h({ event: "lm-state", payload: JSON.stringify(state) }));
  const answers = {
    app_info: { version: "1", osName: "windows", osBuild: 26100, firstRelease: false },
    ui_settings: { language: "en", introductionCompletedVersion: 1, updateAutomatically: true, shareUsageData: true },
    start_at_sign_in: false,
    ready: [],
  };
  window.__LUMARO_SHELL__ = {
    core: { invoke: async (command) => answers[command] ?? null },
    event: { listen: async (name, handler) => ((handlers[name] = handlers[name] || []).push(handler), () => {}) },
  };
`;

const PAIRED = { id: "forget:" + "ab".repeat(32), name: "Tab S9", fingerprint: "ab-ab", pairedAtUnix: 1795000000, orientation: "ask", followRotation: false, lastConnectedUnix: null };
const stateWith = (session: object, paired: object[]) => ({
  hostName: "PC", engine: { state: "ready", mode: "extend", line: "" }, devices: [], inputAllowed: true, paired,
  session: { line: "", canDisconnect: true, ...session },
});

describe("connected dialog", () => {
  it.each(["light", "dark"] as const)("greets the first stream of a newly paired device once (%s)", async (scheme) => {
    const page = await live.browser.newPage({ viewport: { width: 1100, height: 900 }, colorScheme: scheme, reducedMotion: "reduce" });
    page.setDefaultTimeout(10_000);
    await page.addInitScript(PUSHING_SHELL);
    await page.goto(live.server.url);
    await page.locator("h1", { hasText: "Devices" }).waitFor();
    const starting = { state: "starting", device: "Tab S9", pairedId: PAIRED.id, link: "wifi" };
    const streaming = { ...starting, state: "streaming", stream: { codec: "HEVC", width: 2560, height: 1600, frameRate: 60 } };
    await page.evaluate((s) => (window as unknown as { __push(s: unknown): void }).__push(s), stateWith(starting, [PAIRED]));
    await page.evaluate((s) => (window as unknown as { __push(s: unknown): void }).__push(s), stateWith(streaming, [PAIRED]));
    const dialog = page.getByRole("dialog", { name: "Tab S9 is now an extra screen" });
    await dialog.waitFor();
    expect(await page.evaluate(() => document.activeElement?.id)).toBe("connected-ok");
    await page.screenshot({ path: artifact(`dialog-connected-${scheme}.png`) });
    await page.keyboard.press("Enter");
    await dialog.waitFor({ state: "detached" });
    const known = { ...PAIRED, lastConnectedUnix: 1796000000 };
    await page.evaluate((s) => (window as unknown as { __push(s: unknown): void }).__push(s), stateWith(starting, [known]));
    await page.evaluate((s) => (window as unknown as { __push(s: unknown): void }).__push(s), stateWith(streaming, [known]));
    await page.getByText("Extra monitor · Connected by Wi-Fi").waitFor();
    expect(await dialog.count()).toBe(0);
    await page.close();
  });
});
