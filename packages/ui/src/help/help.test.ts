import { describe, expect, it } from "vitest";
import { appInfoSchema, appStateSchema, type AppInfo } from "../bridge/schemas";
import { idleState, pairedRecord } from "../test/samples";
import { contactSupportUrl } from "../session/words";
import { CONTACT_PAGE_LINK } from "../config";
import { NOTE_MAX } from "../devices/view";
import { computerKind, contactAppText, diagnosticsReport } from "./diagnostics";
import { updateNotice } from "../devices/update";

const NOW = new Date(Date.UTC(2026, 11, 27, 4, 5, 6, 789));
const info = (o: Partial<AppInfo> = {}): AppInfo => appInfoSchema.parse({ version: "0.3.1", os: "Windows 11 Pro", ...o });
const state = (o: Parameters<typeof idleState>[0] = {}) => appStateSchema.parse(idleState(o));
const lines = (text: string) => text.split("\n");

const wifi = (id: string) => ({ id, name: "Tab " + id, link: "wifi" as const, canConnect: true });
const usb = (id: string, kind: string | null = null) => ({
  id, name: "Phone " + id, link: "usb" as const, canConnect: kind === null, usbProblem: kind ? { kind } : null,
});

describe("diagnostics text", () => {
  it("before the first engine state has six lines, the last saying so", () => {
    const text = diagnosticsReport(null, info({ build: 412, development: true, firstRelease: false }), "de", NOW);
    expect(text).toBe(
      "KIVO 0.3.1 (build 412) (development build)\nSystem: Windows 11 Pro\nWi-Fi only: no\nLanguage: de\nTime: 2026-12-27T04:05:06Z\nEngine: no state yet\n",
    );
    expect(lines(diagnosticsReport(null, null, "en", NOW)).slice(0, 3)).toEqual(["KIVO unknown", "System: unknown", "Wi-Fi only: yes"]);
  });

  it("describes engine, session, stream, live figures, devices and dialogs without names", () => {
    const s = state({
      engine: { state: "ready", mode: "mirror", line: "", note: "  no\n virtual\t\tdisplay ", problem: { kind: "driverMissing" } },
      session: {
        state: "streaming", device: "Quelmark's tablet", link: "wifi", line: "", canDisconnect: true,
        problem: { kind: "versionMismatch", deviceIsOlder: false },
        stream: { codec: "HEVC", width: 2880, height: 1800, frameRate: 59.94 },
        live: { framesPerSecond: 60, megabitsPerSecond: 12.25, hostLatencyMs: 4.5 },
      },
      devices: [usb("u1", "usbDriver"), usb("u2"), usb("u3", "usbDriver"), wifi("w1")],
      paired: [pairedRecord({ favorite: true, name: "Quelmark's tablet" }), pairedRecord({ id: "forget:x" })],
      network: { name: "Home-5G", category: "private" },
      pairing: { code: "482913", forDevice: null },
      inputAllowed: false,
    });
    const text = diagnosticsReport(s, info(), "en", NOW);
    expect(lines(text).slice(5)).toEqual([
      "Engine: ready, mirror, problem driverMissing",
      "Engine note: no virtual display",
      "Session: streaming, wifi, problem versionMismatch (computer older)",
      "Stream: HEVC 2880x1800 at 59.9 fps",
      "Live: 60.0 fps, 12.3 Mbit/s, host 4.5 ms",
      "Network: private",
      "Devices nearby: 4 (usb 3 (problem usbDriver), wifi 1)",
      "Paired devices: 2 (1 favourite)",
      "Pairing code shown: yes",
      "Orientation question open: no",
      "Touch and pen: off",
      "",
    ]);
    expect(text).not.toMatch(/Quelmark|Home-5G|482913/);
  });

  it("writes a whole frame rate without decimals, leaves out absent lines and cuts a long note to one line", () => {
    const note = ("x".repeat(99) + "\n").repeat(5);
    const s = state({
      engine: { state: "failed", line: "", note },
      session: { state: "idle", line: "", canDisconnect: false, stream: { codec: "H264", width: 1, height: 2, frameRate: 60 } },
    });
    const out = lines(diagnosticsReport(s, info(), "en", NOW));
    const noteLine = out.find((l) => l.startsWith("Engine note: "))!;
    expect(noteLine.length - "Engine note: ".length).toBe(NOTE_MAX);
    expect(out).toContain("Engine: failed");
    expect(out).toContain("Session: idle");
    expect(out).toContain("Stream: H264 1x2 at 60 fps");
    expect(out.some((l) => l.startsWith("Live: "))).toBe(false);
    expect(out).toContain("Network: none");
    expect(out).toContain("Devices nearby: 0");
    expect(out).toContain("Paired devices: 0");
  });
});

describe("contact address", () => {
  it.each([
    ["Windows 10 Pro", "windows-10"],
    ["Windows 11 Home", "windows-11"],
    ["Windows Server", "windows-11"],
    ["windows 100", "windows-11"],
    ["macOS 15.1", "mac"],
    ["Mac OS X", "mac"],
    ["", null],
    ["Linux", null],
  ])("%j is the computer kind %s", (os, kind) => {
    expect(computerKind(os)).toBe(kind);
  });

  it("names the app, the build and the system, and cleans the text it sends", () => {
    expect(contactAppText(info({ build: 7 }))).toBe("KIVO 0.3.1 (7) Windows 11 Pro");
    expect(contactAppText(info({ os: "" }))).toBe("KIVO 0.3.1 unknown system");
    expect(contactSupportUrl("KIVO 1\r\n\tWindows", null, "windows-11")).toBe(
      CONTACT_PAGE_LINK + "?topic=support&app=KIVO+1+Windows&computer=windows-11",
    );
    const long = new URL(contactSupportUrl("y".repeat(300), "", null));
    expect(long.searchParams.get("app")).toHaveLength(120);
    expect([...long.searchParams.keys()]).toEqual(["topic", "app"]);
  });
});

describe("update banner", () => {
  const ready = { state: "ready", version: "0.2.0", notes: "" } as const;
  it("shows nothing while off, idle, checking, missing or closed", () => {
    expect(updateNotice(null, null, false)).toBeNull();
    expect(updateNotice({ state: "off", reason: "noKey" }, null, false)).toBeNull();
    expect(updateNotice({ state: "idle" }, null, false)).toBeNull();
    expect(updateNotice({ state: "checking" }, null, false)).toBeNull();
    expect(updateNotice(ready, null, false, true)).toBeNull();
  });

  it.each([
    [null, "info", "desktop.update.ready.message"],
    ["started", "info", "desktop.update.ready.message"],
    ["askFirst", "warning", "desktop.update.ready.afterDisconnect"],
    ["afterDisconnect", "warning", "desktop.update.ready.afterDisconnect"],
    ["declined", "warning", "desktop.update.ready.declined"],
    ["nothingReady", "warning", "desktop.update.ready.failed"],
    ["failed", "warning", "desktop.update.ready.failed"],
  ] as const)("a ready update after the answer %s is %s with %s", (answer, severity, message) => {
    const notice = updateNotice(ready, answer, true)!;
    expect(notice).toMatchObject({ severity, message: { key: message }, action: { run: "install", busy: true, variant: "filled" } });
    expect(notice.title).toEqual({ key: "desktop.update.ready.title", params: { version: "0.2.0" } });
  });

  it("an installed or failed update closes, the failed one with its log", () => {
    expect(updateNotice({ state: "updated", version: "0.2.0" }, null, false)).toMatchObject({ severity: "info", detail: null, action: { run: "close" } });
    expect(updateNotice({ state: "notInstalled", version: "0.2.0", log: "C:\\setup.log" }, "failed", false)).toMatchObject({
      severity: "warning",
      detail: "C:\\setup.log",
      message: { key: "desktop.update.notInstalled.message" },
      action: { run: "close", variant: "outlined" },
    });
  });
});
