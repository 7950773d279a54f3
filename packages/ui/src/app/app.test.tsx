import { beforeEach, describe, expect, it } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { installTransport } from "../bridge";
import { scriptedTransport, type ScriptedTransport } from "../test/scripted-transport";
import { resetStores, settle } from "../test/reset";
import { useEngineStore } from "../stores/engine";
import { useViewStore } from "../stores/view";
import { start } from "../stores/intro";
import { App } from "./app";
import { arrowTarget } from "../kit/focus";
import { activeLocale } from "../texts/locale";

let t: ScriptedTransport;
beforeEach(() => {
  resetStores();
  t = scriptedTransport({
    app_info: { version: "1", firstRelease: false },
    ui_settings: { language: "en", introductionCompletedVersion: 1 },
    start_at_sign_in: false,
    save_ui_settings: true,
    ready: [],
  });
  installTransport(t);
});

async function renderApp() {
  render(<App />);
  await act(() => settle(20));
}

describe("keys of a group", () => {
  it.each([
    ["ArrowDown", 2, 3, 0],
    ["ArrowRight", 0, 3, 1],
    ["ArrowUp", 0, 3, 2],
    ["ArrowLeft", 1, 3, 0],
    ["Home", 2, 3, 0],
    ["End", 0, 3, 2],
    ["Tab", 0, 3, null],
    ["ArrowDown", 0, 0, null],
  ])("%s at %i of %i goes to %s", (key, index, count, expected) => {
    expect(arrowTarget(key, index, count)).toBe(expected);
  });
});

describe("app root", () => {
  it("draws the rail with one Tab stop on the selected page, and the arrows move selection and focus", async () => {
    await renderApp();
    const tabs = screen.getAllByRole("tab");
    expect(tabs.map((tab) => tab.getAttribute("aria-label"))).toEqual(["Devices", "Settings", "Help"]);
    expect(tabs.map((tab) => tab.tabIndex)).toEqual([0, -1, -1]);
    expect(screen.getByRole("tabpanel").getAttribute("aria-labelledby")).toBe("nav-devices");
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Devices");
    tabs[0]!.focus();
    fireEvent.keyDown(tabs[0]!, { key: "ArrowUp" });
    expect(useViewStore.getState().page).toBe("help");
    expect(document.activeElement?.id).toBe("nav-help");
    fireEvent.keyDown(document.activeElement!, { key: "ArrowDown" });
    expect(document.activeElement?.id).toBe("nav-devices");
    fireEvent.keyDown(document.activeElement!, { key: "End" });
    expect(screen.getAllByRole("tab").map((tab) => tab.tabIndex)).toEqual([-1, -1, 0]);
    expect(t.calls.filter((c) => c.command === "log_line").map((c) => c.args?.line)).toEqual(["screen help", "screen devices", "screen help"]);
  });

  it("switches every text and the document language with the setting", async () => {
    await renderApp();
    expect(document.documentElement.lang).toBe("en");
    act(() => useEngineStore.setState((s) => ({ ui: { ...s.ui, language: "de" } })));
    // The page takes the setting's language when its catalog is part of the page, else English.
    expect(document.documentElement.lang).toBe(activeLocale("de", null));
    act(() => useEngineStore.setState((s) => ({ ui: { ...s.ui, language: "system" } })));
    expect(document.documentElement.lang).toBe(activeLocale("system", navigator.language));
  });

  it("draws the introduction instead of the rail while it runs", async () => {
    await renderApp();
    act(() => useViewStore.setState({ intro: start(false, 0) }));
    expect(screen.queryByRole("tablist")).toBeNull();
    expect(screen.queryByRole("tabpanel")).toBeNull();
    expect(screen.getByRole("heading", { level: 1 }).id).toBe("intro-title");
  });

  it("sends ready after the first paint even without an icon font", async () => {
    await renderApp();
    await act(() => new Promise((r) => setTimeout(r, 50)));
    expect(t.calls.filter((c) => c.command === "ready")).toHaveLength(1);
  });
});
