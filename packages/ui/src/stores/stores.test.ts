import { beforeEach, describe, expect, it, vi } from "vitest";
import { act, renderHook } from "@testing-library/react";
import { createElement, type ReactNode } from "react";
import { I18nextProvider } from "react-i18next";
import { installTransport } from "../bridge";
import { scriptedTransport, type ScriptedTransport } from "../test/scripted-transport";
import { deferred, resetStores, settle } from "../test/reset";
import { idleState, pairedRecord, PAIRED_ID } from "../test/samples";
import { useEngineStore } from "./engine";
import { useViewStore } from "./view";
import { useEngineSync, useShellSync, firstStreamOf, applyState } from "../actions/sync";
import { clampTooltip, trayWords } from "./tray";
import { engineDialog, pairingWords, spelledDigits, updateMemory } from "./dialogs";
import { notificationWords } from "./notifications";
import { appStateSchema, type AppState } from "../bridge/schemas";
import { createDesktopI18n } from "../texts/i18n";

function parsed(input = idleState()): AppState {
  return appStateSchema.parse(input);
}

let t: ScriptedTransport;

beforeEach(() => {
  resetStores();
  t = scriptedTransport({
    app_info: { version: "1" },
    ui_settings: { language: "en", introductionCompletedVersion: 1, updateAutomatically: true, shareUsageData: true },
    start_at_sign_in: true,
    get_state: null,
    account_state: null,
    update_state: null,
    ready: [],
  });
  installTransport(t);
});

const accountView = (email: string) => ({ backend: "fake", status: "signedIn", email, error: null });
const commands = () => t.calls.map((c) => c.command).filter((c) => c !== "log_line");
const logLines = () => t.calls.filter((c) => c.command === "log_line").map((c) => c.args?.line);

describe("start sequence", () => {
  it("loads facts, settings and the flag, then the state and the account, in that order", async () => {
    t.answers.set("get_state", JSON.stringify(idleState({ hostName: "Loaded" })));
    t.answers.set("account_state", accountView("a@b.c"));
    renderHook(() => useEngineSync());
    await act(settle);
    expect(commands()).toEqual(["update_state", "app_info", "ui_settings", "start_at_sign_in", "get_state", "account_state"]);
    const s = useEngineStore.getState();
    expect(s).toMatchObject({ uiLoaded: true, startAtSignIn: true, received: 1, info: { version: "1", firstRelease: true } });
    expect(s.state?.hostName).toBe("Loaded");
    expect(s.account?.email).toBe("a@b.c");
  });

  it("a state event that comes before the get_state answer wins, and the account loads twice", async () => {
    const answer = deferred<unknown>();
    t.answers.set("get_state", () => answer.promise);
    t.answers.set("account_state", () => null);
    renderHook(() => useEngineSync());
    await act(settle);
    act(() => t.emit("lm-state", JSON.stringify(idleState({ hostName: "Event" }))));
    answer.resolve(JSON.stringify(idleState({ hostName: "Older answer" })));
    await act(settle);
    expect(useEngineStore.getState().state?.hostName).toBe("Event");
    expect(useEngineStore.getState().received).toBe(1);
    expect(commands().filter((c) => c === "account_state")).toHaveLength(2);
  });

  it("an account or update event beats the loaded answer whatever the order", async () => {
    const account = deferred<unknown>();
    const update = deferred<unknown>();
    t.answers.set("account_state", () => account.promise);
    t.answers.set("update_state", () => update.promise);
    renderHook(() => useEngineSync());
    await act(settle);
    act(() => {
      t.emit("lm-account", JSON.stringify(accountView("event@b.c")));
      t.emit("lm-update", JSON.stringify({ state: "idle" }));
    });
    account.resolve(accountView("old@b.c"));
    update.resolve(JSON.stringify({ state: "checking" }));
    await act(settle);
    expect(useEngineStore.getState().account?.email).toBe("event@b.c");
    expect(useEngineStore.getState().update?.state).toBe("idle");
  });

  it("a failed ui_settings stops the sequence with the settings not loaded", async () => {
    t.failures.set("ui_settings", new Error("down"));
    renderHook(() => useEngineSync());
    await act(settle);
    expect(useEngineStore.getState().uiLoaded).toBe(false);
    expect(commands()).not.toContain("get_state");
  });

  it("a first start starts the introduction, or ends it as not needed with a paired device known", async () => {
    t.answers.set("ui_settings", { language: "en", introductionCompletedVersion: 0 });
    const first = renderHook(() => useEngineSync());
    await act(settle);
    expect(useViewStore.getState().intro.active).toBe(true);
    first.unmount();

    resetStores();
    t.calls.length = 0;
    const settings = deferred<unknown>();
    t.answers.set("ui_settings", () => settings.promise);
    t.answers.set("save_ui_settings", true);
    renderHook(() => useEngineSync());
    await act(settle);
    act(() => t.emit("lm-state", idleState({ paired: [pairedRecord()] })));
    settings.resolve({ language: "en", introductionCompletedVersion: 0 });
    await act(settle);
    expect(useViewStore.getState().intro.active).toBe(false);
    expect(t.calls.find((c) => c.command === "save_ui_settings")?.args).toEqual({
      settings: { language: "en", introductionCompletedVersion: 1, updateAutomatically: true, shareUsageData: true },
    });
    expect(logLines()).toContain("introduction not needed");
  });

  it("unmounting unsubscribes every event, also those that subscribe late", async () => {
    const hook = renderHook(() => useEngineSync());
    await act(settle);
    expect(t.listeners("lm-state")).toBe(1);
    hook.unmount();
    for (const e of ["lm-state", "lm-shown", "lm-account", "lm-update"]) expect(t.listeners(e)).toBe(0);
  });

  it("logs each shown event", async () => {
    renderHook(() => useEngineSync());
    await act(settle);
    t.emit("lm-shown");
    expect(logLines()).toEqual(["window shown"]);
  });
});

describe("applying states", () => {
  const streaming = (lastConnectedUnix: number | null) =>
    parsed(
      idleState({
        paired: [pairedRecord({ lastConnectedUnix })],
        session: { state: "streaming", device: "Tab", displayName: "My tab", pairedId: PAIRED_ID, canDisconnect: true },
      }),
    );

  it("opens the connected dialog for the first stream to a newly paired device only", () => {
    applyState(parsed(idleState({ paired: [pairedRecord()] })));
    applyState(streaming(null));
    expect(useViewStore.getState().dialog).toEqual({ kind: "connected", device: "My tab" });
    expect(firstStreamOf(parsed(idleState({ paired: [pairedRecord({ lastConnectedUnix: 5 })] })), streaming(5), false, true)).toBeNull();
    expect(firstStreamOf(null, streaming(null), true, true)).toBeNull();
  });

  it("forgets a cancelled code once the pairing ends, keeping the same record otherwise", () => {
    const memory = { cancelledCode: "123 456", dismissedPrompt: null };
    const pairing = parsed(idleState({ pairing: { code: "123 456" } }));
    expect(updateMemory(memory, pairing)).toBe(memory);
    expect(updateMemory(memory, parsed())).toEqual({ cancelledCode: null, dismissedPrompt: null });
    expect(engineDialog(pairing, memory)).toBeNull();
    const prompt = parsed(idleState({ pairing: { code: "999 000" }, orientationPrompt: { id: "ab", device: "Tab" } }));
    expect(engineDialog(prompt, memory)?.kind).toBe("pairing");
  });

  it("words the pairing with the session's display name and spells the digits", () => {
    const state = parsed(idleState({ session: { state: "pairing", device: "SAMSUNG", displayName: "Samsung" }, pairing: { code: "123 456", forDevice: "SAMSUNG" } }));
    const w = pairingWords(state.pairing!, state);
    expect(w.title).toEqual({ key: "desktop.pairing.title", params: { device: { literal: "Samsung" } } });
    expect(spelledDigits("123 456")).toBe("1 2 3 4 5 6");
  });
});

describe("tray and notifications", () => {
  it.each([
    ["a".repeat(127), "a".repeat(127)],
    ["a".repeat(200), "a".repeat(126) + "…"],
    ["a".repeat(125) + "😀" + "b", "a".repeat(125) + "…"],
  ])("clamps a tooltip of %#", (input, expected) => {
    expect(clampTooltip(input)).toBe(expected);
    expect(clampTooltip(input).length).toBeLessThanOrEqual(127);
  });

  it("offers the turn only while streaming to a paired device with a known orientation", () => {
    const base = {
      paired: [pairedRecord()],
      session: { state: "streaming" as const, device: "Tab", pairedId: PAIRED_ID, orientation: "landscape" as const },
    };
    expect(trayWords(parsed(idleState(base)), null)).toMatchObject({ turnId: PAIRED_ID, turnTo: "portrait", turn: { key: "desktop.session.turnPortrait" } });
    expect(trayWords(parsed(idleState({ ...base, session: { ...base.session, orientation: undefined } })), null).turnId).toBeNull();
    expect(trayWords(null, { state: "ready", version: "2", notes: "" })).toMatchObject({
      tooltip: { key: "desktop.tray.tooltip.starting" },
      disconnectEnabled: false,
      update: { key: "desktop.update.ready.restart" },
    });
  });

  it("words notifications by kind", () => {
    const n = (x: object) => ({ kind: "x", title: "T", text: "B", problem: null, device: " Tab ", link: null, code: null, attemptsLeft: null, version: null, ...x });
    expect(notificationWords(n({ kind: "wrongCode", attemptsLeft: 1 }), false).body).toEqual({ key: "desktop.notification.wrongCode.bodyOne", params: { count: 1 } });
    expect(notificationWords(n({ kind: "wrongCode", attemptsLeft: 0 }), false).title).toEqual({ key: "shared.problem.wrongCode.title", params: { device: { literal: "Tab" } } });
    expect(notificationWords(n({ kind: "connectFailed", problem: { kind: "mystery", deviceIsOlder: null } }), true).title).toMatchObject({ key: "shared.problem.other.title" });
    expect(notificationWords(n({ kind: "somethingNew" }), false)).toEqual({ title: { literal: "T" }, body: { literal: "B" } });
  });

  function shellSync() {
    const i18n = createDesktopI18n("en");
    const wrapper = ({ children }: { children: ReactNode }) => createElement(I18nextProvider, { i18n }, children);
    return renderHook(({ drawn }) => useShellSync(drawn), { wrapper, initialProps: { drawn: true } });
  }

  it("sends the tray once, and again only when a rendered word changes", async () => {
    const hook = shellSync();
    await act(settle);
    const trays = () => t.calls.filter((c) => c.command === "update_tray");
    expect(trays()).toHaveLength(1);
    expect(trays()[0]!.args).toMatchObject({ tooltip: "KIVO: starting", disconnectEnabled: false, turnId: null });
    act(() => useEngineStore.setState({ state: parsed() }));
    const after = trays().length;
    act(() => useEngineStore.setState({ state: parsed(idleState({ hostName: "Other" })) }));
    hook.rerender({ drawn: true });
    expect(trays()).toHaveLength(after);
  });

  it("holds notifications until the settings are loaded, then says them in the chosen language", async () => {
    shellSync();
    await act(settle);
    act(() => t.emit("lm-notification", JSON.stringify({ kind: "paired", device: "Tab" })));
    expect(commands()).not.toContain("notify");
    act(() => useEngineStore.setState({ uiLoaded: true }));
    expect(t.calls.find((c) => c.command === "notify")?.args).toMatchObject({ title: expect.stringContaining("Tab") });
  });

  it("sends ready once after the first paint and brings the window forward for a new engine dialog", async () => {
    vi.useFakeTimers();
    try {
      const hook = shellSync();
      await act(async () => {
        await settle();
        vi.runAllTimers();
        await settle();
      });
      hook.rerender({ drawn: true });
      expect(commands().filter((c) => c === "ready")).toHaveLength(1);
      act(() => useEngineStore.setState({ state: parsed(idleState({ pairing: { code: "111 222" } })) }));
      act(() => useEngineStore.setState({ state: parsed(idleState({ pairing: { code: "111 222" }, hostName: "x" })) }));
      expect(commands().filter((c) => c === "show_window")).toHaveLength(1);
    } finally {
      vi.useRealTimers();
    }
  });
});
