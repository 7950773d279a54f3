import { describe, expect, it, vi } from "vitest";
import { createBridge, bridgeLog } from "./bridge";
import { COMMANDS } from "./names";
import { parsePayload } from "./parse";
import { shellTransport } from "./transport";
import { SHELL_API_GLOBAL } from "./shell-api";
import { appStateSchema, accountViewSchema, notificationSchema, uiSettingsSchema, updateViewSchema } from "./schemas";
import { LINK_PAGE_PREFIX } from "../config";
import { scriptedTransport } from "../test/scripted-transport";
import { idleState } from "../test/samples";

function setup(answers: Record<string, unknown> = {}) {
  const t = scriptedTransport(answers);
  const lines: string[] = [];
  const bridge = createBridge(t, (m) => lines.push(m));
  return { t, bridge, lines };
}

const flush = () => new Promise((r) => setTimeout(r, 0));

describe("command names", () => {
  it("keys every command by its name in lower camel case", () => {
    expect([COMMANDS.getState, COMMANDS.updateCheckNow, COMMANDS.accountSignOutOthers, COMMANDS.logLine]).toEqual([
      "get_state",
      "update_check_now",
      "account_sign_out_others",
      "log_line",
    ]);
    expect(Object.keys(COMMANDS)).toHaveLength(50);
    for (const [key, name] of Object.entries(COMMANDS)) expect(name.replace(/_([a-z])/g, (_, c: string) => c.toUpperCase())).toBe(key);
  });
});

describe("answer styles", () => {
  it.each([
    [true, true],
    [false, false],
    ["true", false],
    [1, false],
    [null, false],
    [undefined, false],
  ])("a flag answered %j resolves to %j", async (answer, expected) => {
    const { bridge } = setup({ forget: answer });
    expect(await bridge.forget("forget:x")).toBe(expected);
  });

  it("a failed flag logs the command and the error and resolves false", async () => {
    const { t, bridge, lines } = setup();
    t.failures.set("connect", new Error("no engine"));
    expect(await bridge.connect("connect:net:1")).toBe(false);
    expect(lines).toEqual(["connect failed: no engine"]);
  });

  it.each([
    ["x".repeat(40), "x".repeat(40)],
    ["x".repeat(41), "unknown"],
    ["ok", "ok"],
    [42, "unknown"],
    [null, "unknown"],
  ])("a word answered %j resolves to %j", async (answer, expected) => {
    const { bridge } = setup({ account_start_link: answer });
    expect(await bridge.startLink()).toBe(expected);
  });

  it("a failed word logs and resolves unknown; a failed send-link logs under its command", async () => {
    const { t, bridge, lines } = setup();
    t.failures.set("account_send_link", "offline");
    expect(await bridge.sendSignInLink("a@b.c", { title: "t", done: "d", refused: "r" })).toBe("unknown");
    expect(lines).toEqual(["account_send_link failed: offline"]);
    expect(t.calls[0]).toEqual({
      command: "account_send_link",
      args: { email: "a@b.c", title: "t", done: "d", refused: "r" },
    });
  });

  it("an outcome outside the list logs the answer as JSON and resolves failed", async () => {
    const { bridge, lines } = setup({ repair: "weird", bind_usb_device: "restartNeeded" });
    expect(await bridge.repair()).toBe("failed");
    expect(await bridge.bindUsbDevice("connect:usb:1")).toBe("restartNeeded");
    expect(lines).toEqual(['repair answered "weird"']);
  });

  it("a failed outcome resolves failed and a failed fire is logged", async () => {
    const { t, bridge, lines } = setup();
    t.failures.set("unbind_usb_device", new Error("gone"));
    t.failures.set("refresh", new Error("busy"));
    expect(await bridge.unbindUsbDevice("connect:usb:1")).toBe("failed");
    expect(bridge.refresh()).toBeUndefined();
    await flush();
    expect(lines).toEqual(["unbind_usb_device failed: gone", "refresh failed: busy"]);
  });

  it("update answers outside their lists give failed without a message", async () => {
    const { t, bridge, lines } = setup({ update_install: "later", update_check_now: "found" });
    expect(await bridge.installUpdate("button")).toBe("failed");
    expect(await bridge.checkForUpdates()).toBe("found");
    t.failures.set("update_check_now", new Error("x"));
    expect(await bridge.checkForUpdates()).toBe("failed");
    expect(lines).toEqual(["update_check_now failed: x"]);
    expect(t.calls[0]).toEqual({ command: "update_install", args: { from: "button" } });
  });
});

describe("loads and events", () => {
  it("get_state answering null gives null silently; text that is not JSON is refused", async () => {
    const { t, bridge, lines } = setup({ get_state: null });
    expect(await bridge.getState()).toBeNull();
    expect(lines).toEqual([]);
    t.answers.set("get_state", "{oops");
    expect(await bridge.getState()).toBeNull();
    expect(lines).toEqual(["state refused (get_state): not JSON (5 characters)"]);
  });

  it("a failed get_state, app_info or ui_settings invoke fails its promise", async () => {
    const { t, bridge } = setup();
    for (const c of ["get_state", "app_info", "ui_settings"]) t.failures.set(c, new Error("down"));
    await expect(bridge.getState()).rejects.toThrow("down");
    await expect(bridge.appInfo()).rejects.toThrow("down");
    await expect(bridge.uiSettings()).rejects.toThrow("down");
  });

  it("onState passes accepted states only and names the event in the refusal", async () => {
    const { t, bridge, lines } = setup();
    const seen: string[] = [];
    await bridge.onState((s) => seen.push(s.hostName));
    t.emit("lm-state", JSON.stringify(idleState({ hostName: "A" })));
    t.emit("lm-state", JSON.stringify({ ...idleState(), session: { state: "sleeping" } }));
    t.emit("lm-state", idleState({ hostName: "B" }));
    expect(seen).toEqual(["A", "B"]);
    expect(lines).toHaveLength(1);
    expect(lines[0]).toMatch(/^state refused \(lm-state\): session\.state: expected one of /);
  });

  it("ready keeps the valid held notifications in order and logs each refused one", async () => {
    const { bridge, lines } = setup({
      ready: [JSON.stringify({ kind: "connected" }), { title: "no kind" }, { kind: "paired" }],
    });
    expect((await bridge.ready()).map((n) => n.kind)).toEqual(["connected", "paired"]);
    expect(lines).toEqual(["held notification refused: kind: required"]);
  });

  it("ready gives an empty list for a failure or an answer that is no list", async () => {
    const { t, bridge, lines } = setup({ ready: "nope" });
    expect(await bridge.ready()).toEqual([]);
    t.failures.set("ready", new Error("x"));
    expect(await bridge.ready()).toEqual([]);
    expect(lines).toEqual(["ready failed: x"]);
  });

  it("account and update loads log their failures and refusals under their own names", async () => {
    const { t, bridge, lines } = setup({ account_state: null, update_state: "{}" });
    expect(await bridge.accountState()).toBeNull();
    expect(await bridge.updateState()).toBeNull();
    t.failures.set("account_state", new Error("x"));
    expect(await bridge.accountState()).toBeNull();
    expect(lines).toEqual(["update refused: state: expected one of \"off\", \"idle\", \"checking\", \"ready\", \"updated\", \"notInstalled\"", "account_state failed: x"]);
  });

  it("takes the account view as the object the shell sends, from the load and from the event", async () => {
    const view = { backend: "fake", status: "signedIn", email: "a@b.c", error: null, notice: null, link: null };
    const { t, bridge, lines } = setup({ account_state: view });
    expect(await bridge.accountState()).toEqual(view);
    const seen: unknown[] = [];
    await bridge.onAccount((v) => seen.push(v));
    t.emit("lm-account", { ...view, status: "signedOut", email: null });
    expect(seen).toEqual([{ ...view, status: "signedOut", email: null }]);
    expect(lines).toEqual([]);
  });

  it("openUrl sends https addresses only", async () => {
    const { t, bridge, lines } = setup();
    bridge.openUrl("http://example.com");
    bridge.openUrl("https://example.com");
    expect(t.calls).toEqual([{ command: "open_url", args: { url: "https://example.com" } }]);
    expect(lines).toEqual(["open_url refused a non-https address"]);
  });

  it("readDocument returns texts whole and logs a failure with the name", async () => {
    const { t, bridge, lines } = setup({ read_document: "x".repeat(100_000) });
    expect(await bridge.readDocument("licence")).toHaveLength(100_000);
    t.answers.set("read_document", 5);
    expect(await bridge.readDocument("licence")).toBeNull();
    t.failures.set("read_document", new Error("missing"));
    expect(await bridge.readDocument("notices")).toBeNull();
    expect(lines).toEqual(["read_document notices failed: missing"]);
  });
});

describe("parsePayload", () => {
  it("fills defaults, builds a device's connection, resolves actions and display names", () => {
    const parsed = parsePayload(
      appStateSchema,
      idleState({
        devices: [
          { id: "connect:net:1", name: "Tab", link: "wifi", canConnect: true, action: "dance" },
          { id: "connect:usb:2", name: "Phone", link: "usb", canConnect: false, connections: [] },
        ],
        paired: [
          { id: "forget:a", name: "N", fingerprint: "f", pairedAtUnix: 1, orientation: "ask", followRotation: false, nickname: "Nick" },
        ],
        session: { state: "streaming", orientation: "sideways", extra: 1 } as never,
      }),
    );
    if (!parsed.ok) throw new Error(parsed.error);
    const [tab, phone] = parsed.value.devices;
    expect(tab).toMatchObject({ action: "connect", displayName: "Tab", connections: [{ id: "connect:net:1", action: "connect", linkName: "" }] });
    expect(phone).toMatchObject({ action: "none", connections: [{ id: "connect:usb:2", action: "none", canConnect: false }] });
    expect(parsed.value.paired[0]?.displayName).toBe("Nick");
    expect(parsed.value.session.orientation).toBeNull();
    expect(parsed.value.session).not.toHaveProperty("extra");
    expect(parsed.value).toMatchObject({ otherSessions: [], maxDevices: 1, pairing: null, network: null });
  });

  it("joins the problems with their paths and never echoes the received value", () => {
    const secret = "connect:usb:SERIAL-1234567";
    const parsed = parsePayload(
      appStateSchema,
      idleState({ devices: [{ id: secret, name: "X", link: secret, canConnect: "yes" }] as never, inputAllowed: secret as never }),
    );
    expect(parsed.ok).toBe(false);
    if (parsed.ok) return;
    expect(parsed.error).toBe(
      'devices.0.link: expected one of "usb", "wifi", "adb"; devices.0.canConnect: expected boolean; inputAllowed: expected boolean',
    );
    expect(parsed.error).not.toContain("SERIAL");
  });

  it.each([
    [{ language: "xx", introductionCompletedVersion: -1, updateAutomatically: "no" }, { language: "system", introductionCompletedVersion: 0, updateAutomatically: true, shareUsageData: true }],
    [{ language: "zh-Hant", introductionCompletedVersion: 1, updateAutomatically: false, shareUsageData: false }, { language: "zh-Hant", introductionCompletedVersion: 1, updateAutomatically: false, shareUsageData: false }],
  ])("UiSettings %j comes out as %j", (payload, expected) => {
    expect(parsePayload(uiSettingsSchema, payload)).toEqual({ ok: true, value: expected });
  });

  it("refuses UiSettings that are no record", () => {
    expect(parsePayload(uiSettingsSchema, 5)).toEqual({ ok: false, error: ": expected object" });
  });

  it("limits a notification's version to 64 characters", () => {
    expect(parsePayload(notificationSchema, { kind: "updateReady", version: "v".repeat(64) }).ok).toBe(true);
    expect(parsePayload(notificationSchema, { kind: "updateReady", version: "v".repeat(65) })).toEqual({
      ok: false,
      error: "version: expected at most 64 characters",
    });
  });

  it("requires the account view's email key but accepts null, and checks the link", () => {
    const base = { backend: "fake", status: "signedOut", error: null };
    expect(parsePayload(accountViewSchema, base)).toEqual({ ok: false, error: "email: required" });
    expect(parsePayload(accountViewSchema, { ...base, email: null }).ok).toBe(true);
    const link = { code: "12345", qr: "https://elsewhere/#x", expiresAtMs: 5 };
    expect(parsePayload(accountViewSchema, { ...base, email: null, link })).toEqual({
      ok: false,
      error: "link.code: expected six decimal digits; link.qr: expected the device-link page address",
    });
    const good = { code: "123456", qr: LINK_PAGE_PREFIX + "abc.def", expiresAtMs: 5 };
    expect(parsePayload(accountViewSchema, { ...base, email: null, link: good }).ok).toBe(true);
  });

  it("checks update views by their state", () => {
    expect(parsePayload(updateViewSchema, '{"state":"ready","version":"1","notes":"n"}').ok).toBe(true);
    expect(parsePayload(updateViewSchema, { state: "off" })).toEqual({ ok: false, error: "reason: required" });
  });
});

describe("transport choice and logging", () => {
  it("shellTransport needs both functions and hands on the bare payload", async () => {
    expect(shellTransport({})).toBeNull();
    expect(shellTransport({ [SHELL_API_GLOBAL]: { core: { invoke: () => 1 } } })).toBeNull();
    const seen: unknown[] = [];
    const api = {
      core: { invoke: vi.fn(async () => "answer") },
      event: {
        listen: vi.fn(async (_name: string, handler: (e: { event: string; payload: unknown }) => void) => {
          handler({ event: "lm-state", payload: "P" });
          return () => {};
        }),
      },
    };
    const t = shellTransport({ [SHELL_API_GLOBAL]: api });
    expect(t).not.toBeNull();
    expect(await t!.invoke("ready", { a: 1 })).toBe("answer");
    expect(api.core.invoke).toHaveBeenCalledWith("ready", { a: 1 });
    await t!.listen("lm-state", (p) => seen.push(p));
    expect(seen).toEqual(["P"]);
  });

  it("the bridge log warns and sends the line with its prefix, ignoring a failed send", async () => {
    const t = scriptedTransport();
    t.failures.set("log_line", new Error("closed"));
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    bridgeLog(t)("ready failed: x");
    await flush();
    expect(warn).toHaveBeenCalledWith("bridge: ready failed: x");
    expect(t.calls).toEqual([{ command: "log_line", args: { line: "bridge: ready failed: x" } }]);
    warn.mockRestore();
  });
});
