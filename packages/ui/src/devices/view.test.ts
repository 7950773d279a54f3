import { describe, expect, it } from "vitest";
import { appStateSchema, type AppState, type AppStateInput } from "../bridge/schemas";
import { DEMO_NAMES, DEMO_STATES } from "../bridge/demo/states";
import { createDesktopI18n } from "../texts/i18n";
import { say, sayJoined, type Speaker } from "../texts/say";
import type { Words } from "../texts/words";
import type { Platform } from "../session/platform";
import { idleState, pairedRecord, PAIRED_ID } from "../test/samples";
import { devicesView, favouritesFirst, introductionRows, replacementFor, type DevicesView, type SessionCard } from "./view";

const i18n = createDesktopI18n("en");
const en: Speaker = { t: (k, p) => i18n.t(k, p ?? {}) as string, locale: "en" };
const s = (w: Words | null) => (w === null ? null : say(w, en));

const CABLE: Platform = { wifiOnly: false, windows10: false, canRepair: true, os: "windows" };
const WIFI_ONLY: Platform = { ...CABLE, wifiOnly: true };
const MAC: Platform = { ...CABLE, os: "macos", canRepair: false };

const parse = (input: AppStateInput): AppState => appStateSchema.parse(input);

function card(c: SessionCard) {
  return {
    device: s(c.device),
    status: s(c.status),
    problem: c.problem && `${c.problem.severity}: ${s(c.problem.title)} [${c.problem.action}]${c.problem.hint ? " +hint" : ""}`,
    ...(c.turn ? { turn: c.turn.to } : {}),
    ...(c.arrangeHint ? { arrange: true } : {}),
    ...(c.canDisconnect ? {} : { noDisconnect: true }),
  };
}

/** The page as a person reads it, in English. */
function read(view: DevicesView) {
  return {
    engine: view.engine && `${view.engine.severity}: ${s(view.engine.title)} [${view.engine.action}]${view.engine.detail ? " " + view.engine.detail : ""}`,
    network: view.network && s(view.network.title),
    cards: [view.session, ...view.others].flatMap((c) => (c ? [card(c)] : [])),
    nearby: view.nearby.map(
      (r) =>
        `${s(r.name)}${r.favorite ? " ★" : ""}: ${sayJoined(r.details, en)} | ` +
        r.buttons.map((b) => `${s(b.label)}${b.nativeID ? "#" + b.nativeID : ""}`).join(", ") +
        (r.progress ? ` | progress: ${s(r.progress)}` : "") +
        (r.note ? " | note" : "") +
        (r.fileTransfer ? " | give file transfer back" : ""),
    ),
    pairedAway: view.pairedAway.map((p) => s(p.name)),
    empty: view.empty,
    searching: view.searching,
  };
}

describe("devicesView over the demo states", () => {
  it.each(DEMO_NAMES)("%s", (name) => {
    expect(read(devicesView(parse(DEMO_STATES[name]), CABLE))).toMatchSnapshot();
  });

  it("keeps cable-only devices off the nearby list in Wi-Fi-only mode and lists them as paired", () => {
    const view = devicesView(parse(DEMO_STATES.usbAndWifi), WIFI_ONLY);
    expect(read(view).nearby).toEqual([
      "Quelmark's tablet ★: Wi-Fi · Paired · Battery 80% | Connect (Wi-Fi)#connect-0",
      "moto g24: Wi-Fi · Paired · Battery 64% | Connect (Wi-Fi)#connect-1",
    ]);
    const usbOnly = devicesView(parse(DEMO_STATES.devices), WIFI_ONLY);
    expect(read(usbOnly).nearby.map((r) => r.split(":")[0])).not.toContain("moto g24");
    expect(read(usbOnly).pairedAway).toContain("moto g24");
  });
});

describe("session cards", () => {
  const failed = (kind: string, o: Partial<AppStateInput> = {}, paired = true) =>
    parse(
      idleState({
        paired: paired ? [pairedRecord({ name: "Tab" })] : [],
        devices: [
          { id: "d1", name: "Tab", link: "wifi", canConnect: true, pairedId: PAIRED_ID, connections: [
            { id: "c-usb", link: "usb", canConnect: true },
            { id: "c-wifi", link: "wifi", canConnect: true },
          ] },
        ],
        session: { state: "failed", device: "Tab", pairedId: paired ? PAIRED_ID : null, link: "wifi", line: "", problem: { kind } },
        ...o,
      }),
    );

  it("offers the session's action with the platform's and network's turns, and tries again on the session's link", () => {
    const banner = (state: AppState, p = CABLE) => devicesView(state, p).session!.problem!;
    expect(banner(failed("firewall"))).toMatchObject({ severity: "error", action: "repair", tryAgainId: "c-wifi" });
    expect(banner(failed("firewall", { network: { name: "Cafe", category: "public" } })).action).toBe("openNetworkSettings");
    expect(banner(failed("driverMissing"), MAC).action).toBe("tryAgain");
    expect(banner(failed("keyChanged")).action).toBe("forget");
    expect(banner(failed("keyChanged", {}, false))).toMatchObject({ action: "none", tryAgainId: null });
    const nearbyToo = devicesView(failed("lost"), CABLE);
    expect(nearbyToo.nearby.map((r) => r.id)).toEqual(["d1"]);
    expect(nearbyToo.pairedAway).toEqual([]);
  });

  it("words a waiting cable session by its problem, with the cable set-up only on Windows", () => {
    const waiting = (kind: string) =>
      parse(
        idleState({
          devices: [{ id: "h", name: "Phone", link: "usb", canConnect: false, action: "useCable", usbProblem: { kind } }],
          session: { state: "waiting", device: "Phone", link: "usb", line: "", canDisconnect: true, problem: { kind } },
        }),
      );
    expect(devicesView(waiting("usbDriverInstalling"), CABLE).session!.problem).toMatchObject({ severity: "info", action: "none" });
    expect(devicesView(waiting("usbCableSetup"), CABLE).session!.problem).toMatchObject({ severity: "warning", action: "useCable", cableSetupId: "h" });
    expect(devicesView(waiting("usbCableSetup"), MAC).session!.problem).toMatchObject({ action: "none", cableSetupId: null });
  });

  it("keeps each further card's own problem and disconnects it only by its paired id", () => {
    const state = parse(
      idleState({
        maxDevices: 3,
        paired: [pairedRecord()],
        session: { state: "streaming", device: "Main", link: "wifi", line: "", canDisconnect: true },
        otherSessions: [
          { state: "failed", device: "Tab", pairedId: PAIRED_ID, link: "usb", line: "", canDisconnect: true, problem: { kind: "lost" } },
          { state: "starting", device: "Loose", link: "wifi", line: "", canDisconnect: true, since: 5 },
        ],
      }),
    );
    const [first, second] = devicesView(state, CABLE).others;
    expect(first).toMatchObject({ index: 1, disconnectId: PAIRED_ID, canDisconnect: true, problem: { problem: { kind: "lost" }, hint: expect.anything() } });
    expect(second).toMatchObject({ index: 2, disconnectId: null, canDisconnect: false, progressOf: "starting:Loose", since: 5, turn: null });
  });
});

describe("the engine banner", () => {
  it("tells mirror mode apart by the Windows build and shortens the note of a failed engine", () => {
    const mirror = parse(idleState({ engine: { state: "ready", mode: "mirror", line: "" } }));
    const banner = (state: AppState, p: Platform) => {
      const b = devicesView(state, p).engine!;
      return `${b.severity}: ${s(b.title)} [${b.action}]`;
    };
    expect(banner(mirror, { ...CABLE, windows10: true })).toBe("info: On this Windows, your device shows a copy of your main screen [learnMore]");
    expect(banner(mirror, CABLE)).toBe("warning: KIVO needs a quick repair [repair]");
    expect(banner(mirror, MAC)).toBe("warning: KIVO needs a quick repair [tryAgain]");
    const failed = parse(idleState({ engine: { state: "failed", line: "", note: "  bind\n\tfailed  " + "x".repeat(400) } }));
    const b = devicesView(failed, CABLE).engine!;
    expect([b.severity, s(b.title), b.detail?.slice(0, 12), b.detail?.length]).toEqual(["error", "Something went wrong", "bind failed ", 300]);
    expect(devicesView(parse(idleState()), CABLE).engine).toBeNull();
  });
});

describe("the replace question", () => {
  const streaming = (o: Partial<AppStateInput> = {}) =>
    parse(
      idleState({
        paired: [pairedRecord({ displayName: "Main tab" })],
        devices: [
          { id: "dev-main", name: "Tab", link: "wifi", canConnect: true, pairedId: PAIRED_ID },
          { id: "dev-phone", name: "Phone", link: "wifi", canConnect: true, connections: [
            { id: "phone-usb", link: "usb", canConnect: true },
            { id: "phone-wifi", link: "wifi", canConnect: true },
          ] },
        ],
        session: { state: "streaming", device: "Tab", displayName: "Main tab", pairedId: PAIRED_ID, link: "wifi", line: "", canDisconnect: true },
        ...o,
      }),
    );

  it("asks for a device reached by any of its connections", () => {
    for (const id of ["dev-phone", "phone-usb", "phone-wifi"]) {
      const r = replacementFor(streaming(), id);
      expect(r && [s(r.current), s(r.device), r.others]).toEqual(["Main tab", "Phone", false]);
    }
  });

  it("does not ask below the limit, for the streaming device itself, for an unknown id or after a failure", () => {
    expect(replacementFor(streaming({ maxDevices: 2 }), "phone-usb")).toBeNull();
    expect(replacementFor(streaming(), "dev-main")).toBeNull();
    expect(replacementFor(streaming(), "nobody")).toBeNull();
    const failedMain = streaming();
    failedMain.session.state = "failed";
    expect(replacementFor(failedMain, "phone-usb")).toBeNull();
  });

  it("says others when a further session counts towards the limit", () => {
    const two = streaming({
      maxDevices: 2,
      otherSessions: [{ state: "reconnecting", device: "Other", line: "", canDisconnect: true }],
    });
    expect(replacementFor(two, "phone-wifi")?.others).toBe(true);
  });
});

describe("lists", () => {
  it("puts favourites first and keeps the order within each group", () => {
    const list = [{ n: 1, favorite: false }, { n: 2, favorite: true }, { n: 3, favorite: false }, { n: 4, favorite: true }];
    expect(favouritesFirst(list).map((x) => x.n)).toEqual([2, 4, 1, 3]);
  });

  it("gives the introduction only rows that connect or set up the cable", () => {
    const view = devicesView(parse(DEMO_STATES.devices), CABLE);
    expect(introductionRows(view.nearby).map((r) => s(r.name))).toEqual(["Quelmark's tablet", "Samsung Android", "Android device"]);
  });
});
