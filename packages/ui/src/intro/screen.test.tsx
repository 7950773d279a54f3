import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { installTransport, EVENTS } from "../bridge";
import { scriptedTransport, type ScriptedTransport } from "../test/scripted-transport";
import { resetStores, settle } from "../test/reset";
import { idleState } from "../test/samples";
import { useViewStore } from "../stores/view";
import { App } from "../app/app";
import { NOTHING_FOUND_AFTER_MS } from "../stores/intro";

let t: ScriptedTransport;

function setUp(info: object, state: object, answers: Record<string, unknown> = {}) {
  t = scriptedTransport({
    app_info: { version: "1", osName: "windows", osBuild: 22000, ...info },
    ui_settings: { language: "en", introductionCompletedVersion: 0 },
    start_at_sign_in: false,
    save_ui_settings: true,
    get_state: JSON.stringify(state),
    ready: [],
    ...answers,
  });
  installTransport(t);
}

async function renderApp() {
  render(<App />);
  await act(() => settle(30));
}

const press = async (name: string) => {
  await act(async () => {
    fireEvent.click(screen.getByRole("button", { name }));
    await settle();
  });
};
const pips = () => screen.getByRole("img", { name: /^Step / }).getAttribute("aria-label");
const title = () => screen.getByRole("heading", { level: 1 }).textContent;
const saved = () => t.calls.filter((c) => c.command === "save_ui_settings").map((c) => (c.args?.settings as { introductionCompletedVersion: number }).introductionCompletedVersion);

beforeEach(() => resetStores());
afterEach(() => vi.useRealTimers());

describe("introduction screen", () => {
  it("with the cable and a missing driver walks five steps on four pips, the repair sharing the connect pip", async () => {
    setUp({ firstRelease: false }, idleState({ engine: { state: "ready", mode: "mirror", line: "", problem: { kind: "driverMissing" } } }));
    await renderApp();
    expect([title(), pips()]).toEqual(["Use your tablet as an extra monitor", "Step 1 of 4"]);
    expect(document.activeElement?.id).toBe("intro-title");
    await press("Get started");
    expect([title(), pips()]).toEqual(["Get the app on your tablet or phone", "Step 2 of 4"]);
    expect(screen.queryByRole("button", { name: "I have the app" })).toBeNull();
    await press("I have an Android tablet or phone");
    expect(screen.getByText(/point its camera at the code or open this address to get the Android app/)).toBeTruthy();
    await press("Back");
    await press("KIVO is already on my device");
    expect([title(), pips()]).toEqual(["Two ways to connect", "Step 3 of 4"]);
    expect(screen.getByText("USB cable (Android)")).toBeTruthy();
    await press("Next");
    expect([title(), pips()]).toEqual(["KIVO needs a quick repair", "Step 3 of 4"]);
    expect(screen.queryByRole("button", { name: "Back" })).toBeNull();
    await press("Not now");
    expect([title(), pips()]).toEqual(["Open KIVO on your device", "Step 4 of 4"]);
    expect(screen.getByText(/over the USB cable, an Android device only asks you to tap Pair/)).toBeTruthy();
    const lines = t.calls.filter((c) => c.command === "log_line").map((c) => c.args?.line);
    expect(lines).toEqual(expect.arrayContaining(["introduction started (first run)", "introduction device android", "screen onboarding.repair"]));
  });

  it("Wi-Fi only: three pips, and after 20 s on the find step the checklist without the cable, until Search again", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "setInterval", "clearInterval", "Date"] });
    setUp({ firstRelease: true }, idleState());
    await renderApp();
    expect(pips()).toBe("Step 1 of 3");
    await press("Get started");
    await press("KIVO is already on my device");
    expect([title(), pips()]).toEqual(["Open KIVO on your device", "Step 3 of 3"]);
    expect(document.body.textContent).toContain("Keep the device and this computer on the same Wi-Fi.");
    await act(async () => void vi.advanceTimersByTime(NOTHING_FOUND_AFTER_MS - 1000));
    expect(screen.getByRole("progressbar", { name: "Looking for devices…" })).toBeTruthy();
    await act(async () => void vi.advanceTimersByTime(1000));
    expect(screen.queryByRole("progressbar")).toBeNull();
    expect(screen.getByText("No device yet")).toBeTruthy();
    expect(screen.getByText("• Is KIVO open on the device?")).toBeTruthy();
    expect(screen.queryByText(/try the USB cable/)).toBeNull();
    await press("Search again");
    expect(t.calls.some((c) => c.command === "refresh")).toBe(true);
    expect(screen.getByRole("progressbar", { name: "Looking for devices…" })).toBeTruthy();
    await press("Device not showing up?");
    expect(screen.getByText("No device yet")).toBeTruthy();
  });

  it("Escape on the welcome step skips and stores the completed version; a replay stores nothing", async () => {
    setUp({ firstRelease: false }, idleState());
    await renderApp();
    await act(async () => {
      fireEvent.keyDown(document.body, { key: "Escape" });
      await settle();
    });
    expect(screen.getByRole("tablist")).toBeTruthy();
    expect(saved()).toEqual([1]);
    expect(t.calls.some((c) => c.command === "log_line" && c.args?.line === "introduction skipped at welcome")).toBe(true);
    await act(async () => {
      fireEvent.click(screen.getByRole("tab", { name: "Help" }));
      await settle();
    });
    await press("Show");
    expect(title()).toBe("Use your tablet as an extra monitor");
    await act(async () => {
      fireEvent.keyDown(screen.getByRole("heading", { level: 1 }), { key: "Enter" });
      await settle();
    });
    expect(title()).toBe("Get the app on your tablet or phone");
    await press("Skip introduction");
    expect(saved()).toEqual([1]);
  });

  it("a missing repair tool keeps the step with the reinstall sentence; a stream that starts jumps to the closing step", async () => {
    setUp({ firstRelease: false }, idleState({ engine: { state: "ready", mode: "mirror", line: "", problem: { kind: "driverMissing" } } }), { repair: "missing" });
    await renderApp();
    await press("Get started");
    await press("KIVO is already on my device");
    await press("Next");
    await press("Repair");
    expect(screen.getByRole("alert").textContent).toContain("The repair tool is missing. Reinstall KIVO to repair it.");
    expect(useViewStore.getState().dialog).toBeNull();
    expect(screen.getByRole("button", { name: "Try again" })).toBeTruthy();
    const streaming = idleState({ session: { state: "streaming", device: "Tab", displayName: "Quelmark's tablet", line: "", canDisconnect: true } });
    await act(async () => {
      t.emit(EVENTS.state, JSON.stringify(streaming));
      await settle();
    });
    expect(title()).toBe("Quelmark's tablet is now a screen to the right");
    expect(screen.getByText("• To move it, open Settings > System > Display in Windows and drag it there.")).toBeTruthy();
    await press("Done");
    expect(screen.getByRole("tablist")).toBeTruthy();
    expect(t.calls.some((c) => c.command === "log_line" && c.args?.line === "introduction done")).toBe(true);
  });

  it("a repair that needs a restart moves on to find and says so in a dialog that keeps the focus", async () => {
    setUp({ firstRelease: false }, idleState({ engine: { state: "ready", mode: "mirror", line: "" } }), { repair: "restartNeeded" });
    await renderApp();
    await press("Get started");
    await press("KIVO is already on my device");
    await press("Next");
    expect(title()).toBe("KIVO needs a quick repair");
    await press("Repair");
    expect(screen.getByRole("dialog").textContent).toContain("Repair finished. Restart the computer to use your devices as extra monitors.");
    expect(screen.getAllByRole("heading", { level: 1, hidden: true })[0]!.textContent).toBe("Open KIVO on your device");
    expect(screen.getByRole("dialog").contains(document.activeElement)).toBe(true);
    await act(async () => {
      fireEvent.keyDown(document.activeElement!, { key: "Escape" });
      await settle();
    });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(title()).toBe("Open KIVO on your device");
  });

  it("lists found devices as the devices page does, and a connect that would displace a stream asks first", async () => {
    const state = idleState({
      maxDevices: 1,
      session: { state: "starting", device: "Phone", link: "wifi", line: "", canDisconnect: true },
      devices: [
        { id: "tab-wifi", name: "Tab", link: "wifi", canConnect: true, favorite: true, batteryPercent: 80, connections: [
          { id: "tab-wifi", link: "wifi", canConnect: true },
          { id: "tab-usb", link: "usb", canConnect: true },
        ] },
        { id: "mini", name: "Mini", link: "wifi", canConnect: true, panelWidth: 1080, panelHeight: 2400 },
      ],
    });
    setUp({ firstRelease: false }, state);
    await renderApp();
    await press("Get started");
    await press("KIVO is already on my device");
    await press("Next");
    expect(title()).toBe("Open KIVO on your device");
    const list = screen.getByRole("list", { name: "Nearby" });
    const rows = within(list).getAllByRole("listitem");
    expect(rows.map((r) => r.getAttribute("aria-label"))).toEqual([
      "Tab, Favorite, USB cable · Wi-Fi · New device · Battery 80%",
      "Mini, Wi-Fi · New device",
    ]);
    expect(within(rows[0]!).getByRole("img", { name: "Favorite" }).textContent).toBe("\u2605");
    expect(within(rows[0]!).getByRole("button", { name: "Connect Tab by Wi-Fi" }).id).toBe("connect-0-wifi");
    expect(within(rows[0]!).getByRole("button", { name: "Connect Tab by USB cable" }).id).toBe("connect-0");
    expect(rows[1]!.textContent).toContain(String.fromCodePoint(0xe32c));
    await press("Connect Tab by Wi-Fi");
    expect(t.calls.some((c) => c.command === "connect")).toBe(false);
    expect(screen.getByRole("dialog", { name: "Replace Phone with Tab?" })).toBeTruthy();
    await press("Replace");
    expect(t.calls.filter((c) => c.command === "connect").map((c) => c.args)).toEqual([{ id: "tab-wifi" }]);
  });
});
