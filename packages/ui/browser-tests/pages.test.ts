import { afterEach, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { existsSync, readFileSync } from "node:fs";
import { resolve } from "node:path";
import { DEMO_APPROVABLE_CODE, DEMO_PASSWORD } from "../src/bridge/demo/fake-transport";
import { artifact, servedBrowser } from "./harness";

const live = servedBrowser();

// Script errors of every page a test opened.
const errors: string[] = [];
afterEach(() => {
  expect(errors.splice(0)).toEqual([]);
});

const SCHEMES = ["light", "dark"] as const;

async function open(query: string, scheme: "light" | "dark" = "light", clock = false): Promise<Page> {
  const page = await live.browser.newPage({ viewport: { width: 1100, height: 760 }, colorScheme: scheme });
  page.on("pageerror", (e) => errors.push(e.message));
  if (clock) await page.clock.install();
  await page.goto(live.server.url + query);
  return page;
}

const button = (page: Page, name: string) => page.getByRole("button", { name, exact: true });
const pips = (page: Page) => page.getByRole("img", { name: /^Step \d of \d$/ }).getAttribute("aria-label");
const title = (page: Page) => page.locator("#intro-title").textContent();

describe("page language", () => {
  it("?lang=de chooses German and sets the document language to the language the page resolves it to", async () => {
    const german = resolve(__dirname, "../src/texts/catalogs/de.json");
    const page = await open("?demo=devices&lang=de");
    await page.getByRole("tablist").waitFor();
    const lang = await page.evaluate(() => document.documentElement.lang);
    if (existsSync(german)) {
      expect(lang).toBe("de");
      const catalog = JSON.parse(readFileSync(german, "utf8")) as { desktop: { nav: { settings: string } } };
      expect(await page.getByRole("tab", { name: catalog.desktop.nav.settings }).count()).toBe(1);
    } else {
      // Without a German catalog the page falls back to English, and says so in its lang.
      expect(lang).toBe("en");
      expect(await page.getByRole("tab", { name: "Settings" }).count()).toBe(1);
    }
    await page.close();
  });
});

describe("introduction", () => {
  it("with the cable: four pips through welcome, get the app, connect and find", async () => {
    for (const scheme of SCHEMES) {
      const page = await open("?demo=empty&intro=1", scheme);
      await page.locator("#intro-title").waitFor();
      expect(await pips(page)).toBe("Step 1 of 4");
      expect(await page.getByRole("tablist").count()).toBe(0);
      await page.screenshot({ path: artifact(`intro-welcome-${scheme}.png`) });
      await button(page, "Get started").click();
      expect(await pips(page)).toBe("Step 2 of 4");
      await button(page, "I have an Android tablet or phone").click();
      expect(await page.getByText("kivo.example.com/download").count()).toBe(1);
      await page.screenshot({ path: artifact(`intro-get-app-${scheme}.png`) });
      await page.keyboard.press("Escape");
      await button(page, "KIVO is already on my device").click();
      expect([await title(page), await pips(page)]).toEqual(["Two ways to connect", "Step 3 of 4"]);
      await page.screenshot({ path: artifact(`intro-connect-${scheme}.png`) });
      await button(page, "Next").click();
      expect([await title(page), await pips(page)]).toEqual(["Open KIVO on your device", "Step 4 of 4"]);
      await page.close();
    }
  });

  it("without the cable: three pips, and the nothing-found checklist after 20 s on the page's clock", async () => {
    for (const scheme of SCHEMES) {
      const page = await open("?demo=empty&intro=1&usb=0", scheme, true);
      await page.locator("#intro-title").waitFor();
      expect(await pips(page)).toBe("Step 1 of 3");
      await page.keyboard.press("Enter");
      await button(page, "KIVO is already on my device").click();
      expect([await title(page), await pips(page)]).toEqual(["Open KIVO on your device", "Step 3 of 3"]);
      const checklist = page.getByTestId("intro-nothing-found");
      await page.clock.runFor(19_000);
      expect(await checklist.count()).toBe(0);
      expect(await page.getByRole("progressbar", { name: "Looking for devices…" }).count()).toBe(1);
      await page.clock.runFor(2_000);
      await checklist.waitFor();
      expect(await checklist.innerText()).not.toContain("USB");
      await page.screenshot({ path: artifact(`intro-nothing-found-${scheme}.png`) });
      await button(page, "Search again").click();
      expect(await checklist.count()).toBe(0);
      await page.clock.runFor(21_000);
      await checklist.waitFor();
      await button(page, "Skip introduction").click();
      await page.getByRole("tablist").waitFor();
      await page.close();
    }
  });

  it("a repair on the repair step, and the closing step once a device streams", async () => {
    for (const scheme of SCHEMES) {
      const page = await open("?demo=publicNetwork&intro=1&repair=failed", scheme);
      await button(page, "Get started").click();
      await button(page, "KIVO is already on my device").click();
      await button(page, "Next").click();
      expect(await title(page)).toBe("KIVO needs a quick repair");
      await button(page, "Repair").click();
      await page.getByRole("alert").waitFor();
      expect(await page.getByRole("alert").innerText()).toContain("The repair didn’t finish");
      await page.screenshot({ path: artifact(`intro-repair-failed-${scheme}.png`) });
      await page.close();
    }
    for (const scheme of SCHEMES) {
      // Devices are paired here, so the introduction runs only when asked for from Help.
      const page = await open("?demo=usbAndWifi&intro=1", scheme);
      await page.getByRole("tab", { name: "Help" }).click();
      await button(page, "Show").click();
      await button(page, "Get started").click();
      await button(page, "KIVO is already on my device").click();
      await button(page, "Next").click();
      await page.getByRole("list", { name: "Nearby" }).waitFor();
      await page.screenshot({ path: artifact(`intro-found-${scheme}.png`) });
      await page.locator("#connect-0").click();
      await page.locator("#intro-done").waitFor();
      expect(await title(page)).toBe("Quelmark's tablet is now a screen to the right");
      await page.screenshot({ path: artifact(`intro-connected-${scheme}.png`) });
      await page.locator("#intro-done").click();
      await page.getByRole("tablist").waitFor();
      await page.close();
    }
    const cable = await open("?demo=cableSetup");
    await cable.getByRole("tab", { name: "Help" }).click();
    await button(cable, "Show").click();
    await button(cable, "Get started").click();
    await button(cable, "KIVO is already on my device").click();
    await button(cable, "Next").click();
    await cable.getByRole("status").filter({ hasText: "Windows is installing the USB driver for moto g24…" }).waitFor();
    await button(cable, "Set up Samsung Android for the cable").click();
    await cable.getByRole("dialog").waitFor();
    await cable.screenshot({ path: artifact("intro-cable-set-up-light.png") });
    await cable.close();
  });
});

describe("update banners", () => {
  it("a ready update starts from its button and words the answer; a closed banner stays closed", async () => {
    for (const scheme of SCHEMES) {
      const page = await open("?demo=devices&update=ready", scheme);
      const banner = page.getByTestId("update-banner");
      await banner.waitFor();
      expect(await banner.innerText()).toContain("KIVO 0.2.0 is ready");
      expect(await banner.innerText()).toContain("Restart KIVO to install it.");
      await page.screenshot({ path: artifact(`update-ready-${scheme}.png`) });
      await button(page, "Restart to update").click();
      await page.getByText("The update didn’t start because Windows didn’t get permission. Try again and choose Yes.").waitFor();
      await page.screenshot({ path: artifact(`update-declined-${scheme}.png`) });
      await page.close();
    }
    const streaming = await open("?demo=streaming&update=ready");
    await button(streaming, "Restart to update").click();
    await streaming.getByText("Disconnect your devices first: updating closes the extra monitor.").waitFor();
    await streaming.close();

    for (const scheme of SCHEMES) {
      const page = await open("?demo=devices&update=notInstalled", scheme);
      const banner = page.getByTestId("update-banner");
      await banner.waitFor();
      expect(await banner.innerText()).toContain("setup-0.2.0.log");
      await page.screenshot({ path: artifact(`update-not-installed-${scheme}.png`) });
      await button(page, "Close").click();
      expect(await banner.count()).toBe(0);
      await page.close();
    }
    const updated = await open("?demo=devices&update=updated");
    await updated.getByText("Updated to KIVO 0.2.0").waitFor();
    await button(updated, "Close").click();
    expect(await updated.getByTestId("update-banner").count()).toBe(0);
    await updated.getByRole("tab", { name: "Settings" }).click();
    await updated.getByRole("tab", { name: "Devices" }).click();
    expect(await updated.getByTestId("update-banner").count()).toBe(0);
    await updated.close();
  });
});

describe("settings and help", () => {
  it("draws both pages in both schemes and copies the diagnostics", async () => {
    for (const scheme of SCHEMES) {
      const page = await live.browser.newPage({ viewport: { width: 1100, height: 2600 }, colorScheme: scheme });
      await page.goto(live.server.url + "?demo=devices&update=ready");
      await page.getByRole("tab", { name: "Settings" }).click();
      await page.getByRole("heading", { name: "Paired devices" }).waitFor();
      expect(await page.getByRole("group", { name: "Quelmark's tablet" }).count()).toBe(1);
      await page.screenshot({ path: artifact(`settings-${scheme}.png`) });
      await page.getByRole("tab", { name: "Help" }).click();
      await button(page, "Copy diagnostics").click();
      await page.getByText("Copied. Paste it into your message to support.").waitFor();
      await page.setViewportSize({ width: 1100, height: 760 });
      await page.screenshot({ path: artifact(`help-${scheme}.png`) });
      await page.close();
    }
  });
});

describe("demo account flows", () => {
  async function accountPage(scheme: "light" | "dark" = "light") {
    const page = await open("?demo=devices", scheme);
    await page.getByRole("tab", { name: "Settings" }).click();
    await page.getByRole("heading", { name: "Account" }).waitFor();
    return page;
  }
  const field = (page: Page, name: string) => page.getByRole("textbox", { name, exact: true });

  it("password sign-in: a malformed address and a wrong password are worded, the right one signs in", async () => {
    const page = await accountPage();
    await field(page, "Email address").fill("not an address");
    await button(page, "Send sign-in link").click();
    await page.getByText("Enter an email address, like name@example.com.").waitFor();
    await field(page, "Email address").fill("  Me@Example.com ");
    await page.locator('input[type="password"]').fill("wrong");
    await page.locator('input[type="password"]').press("Enter");
    await page.getByText("That email and password don’t match. Try again, or send yourself a sign-in link.").waitFor();
    await page.locator('input[type="password"]').fill(DEMO_PASSWORD);
    await button(page, "Show password").click();
    expect(await page.locator('input[type="password"]').count()).toBe(0);
    await button(page, "Sign in").click();
    await page.getByText("Signed in as me@example.com").waitFor();

    await field(page, "Code from the other device").fill("111111");
    await button(page, "Sign it in").click();
    await page.getByText("No device is showing that code. Check the 6 digits and try again.").waitFor();
    await field(page, "Code from the other device").fill(DEMO_APPROVABLE_CODE.slice(0, 3) + "-" + DEMO_APPROVABLE_CODE.slice(3));
    await field(page, "Code from the other device").press("Enter");
    await page.getByText("Done. The phone or tablet can finish signing in.").waitFor();
    expect(await field(page, "Code from the other device").inputValue()).toBe("");
    await button(page, "Sign out other devices").click();
    await page.getByText("Your other devices and computers were signed out. They need to sign in again.").waitFor();
    await button(page, "Sign out").click();
    await field(page, "Email address").waitFor();
    await page.close();
  });

  it("phone sign-in shows the code, is approved by the test and confirmed; a sign-in link signs in by itself", async () => {
    for (const scheme of SCHEMES) {
      const page = await accountPage(scheme);
      await page.getByRole("heading", { name: "Account" }).evaluate((e) => e.scrollIntoView());
      await page.screenshot({ path: artifact(`account-signed-out-${scheme}.png`) });
      await button(page, "Sign in with your phone").click();
      await page.getByRole("img", { name: "QR code to sign this computer in" }).waitFor();
      expect(await page.getByTestId("account-code").innerText()).toMatch(/^\d{3} \d{3}$/);
      await page.getByRole("heading", { name: "Sign in with your phone" }).evaluate((e) => e.scrollIntoView());
      await page.screenshot({ path: artifact(`account-code-${scheme}.png`) });
      await button(page, "Test approval").click();
      await page.getByRole("heading", { name: "Sign in as tablet@example.com?" }).waitFor();
      await button(page, "No").click();
      await button(page, "Sign in with your phone").click();
      await button(page, "Test approval").click();
      await button(page, "Yes, sign in").click();
      await page.getByText("Signed in as tablet@example.com").waitFor();
      await page.close();
    }
    const page = await accountPage();
    await field(page, "Email address").fill("me@example.com");
    await field(page, "Email address").press("Enter");
    await page.getByText("We sent a sign-in link to me@example.com. Open it on this computer to sign in.").waitFor();
    await page.getByText("Signed in as me@example.com").waitFor();
    await page.close();
  });
});
