import { describe, expect, it } from "vitest";
import { createDesktopI18n } from "../texts/i18n";
import { say, type Speaker } from "../texts/say";
import { text, words, type Words } from "../texts/words";
import type { ProblemView } from "../bridge/schemas";
import {
  actionForEngine,
  actionForSession,
  actionLabelKey,
  cableHintWords,
  contactSupportUrl,
  engineProblemWords,
  getAppOffer,
  howToUpdateWords,
  APPLE_APP_IN_STORE,
  canRepair,
  DEVICE_APP_IN_STORE,
  isGooglePlayLink,
  isPhonePanel,
  isWindows10,
  pairedByKey,
  pairedIdOfKey,
  linkOf,
  named,
  platformOf,
  PROBLEM_ACTIONS,
  PROBLEM_KINDS,
  problemWords,
  sessionProgress,
  tryingElapsedMs,
} from "./words";

const i18n = createDesktopI18n("en");
const en: Speaker = { t: (k, p) => i18n.t(k, p ?? {}) as string, locale: "en" };
const sayEn = (w: Words | null) => (w === null ? null : say(w, en));
const problem = (kind: string, deviceIsOlder: boolean | null = null): ProblemView => ({ kind, deviceIsOlder });
const TAB = text("Tab");

// kind, title, message (cable off, Wi-Fi and cable product), session action, engine action, full cable hint
const KINDS: [string, string, string, string, string, boolean][] = [
  ["noAnswer", "Tab didn’t answer", "Make sure KIVO is open on it and that both are on the same Wi-Fi.", "tryAgain", "tryAgain", true],
  ["busy", "Tab is busy", "It is showing another computer’s screen, or KIVO is not on its start screen. Disconnect it there, then try again.", "tryAgain", "tryAgain", false],
  ["firewall", "Windows Firewall is blocking KIVO", "Devices can’t connect over Wi-Fi. Repair KIVO to restore its firewall rules, or use a USB cable.", "repair", "repair", false],
  ["usbPrompt", "Allow the USB connection on Tab", "On the device, tap Allow when Android asks.", "none", "tryAgain", false],
  ["usbDebugging", "Another program is using the USB connection to Tab", "Close the other programs on this computer that use Tab over USB, then connect again. Or connect over Wi-Fi.", "none", "tryAgain", false],
  ["usbBusy", "Another app is using the USB connection", "Close other apps that use Tab, then connect the cable again.", "none", "tryAgain", false],
  ["usbDriver", "KIVO needs a quick repair", "The part that uses the USB cable is missing. Repair KIVO, or use Wi-Fi.", "repair", "repair", false],
  ["usbDriverInstalling", "Windows is installing the USB driver for Tab…", "The first time, this can take a minute. Keep the cable connected.", "none", "tryAgain", false],
  ["usbDriverTimedOut", "Windows didn’t finish installing the USB driver for Tab", "Unplug the cable, plug it back in and choose Try again, or use Wi-Fi.", "tryAgain", "tryAgain", true],
  ["usbCableSetup", "Tab needs a one-time setup to connect by cable", "While the setup is in place, file transfer from Tab stops on this computer. Windows asks for your permission once.", "none", "tryAgain", false],
  ["usbUnavailable", "USB isn’t available on this computer", "Connect your devices over Wi-Fi.", "none", "tryAgain", false],
  ["usbAppClosed", "Open KIVO on Tab", "Unlock Tab, open KIVO and keep it on the screen, then connect again.", "tryAgain", "tryAgain", false],
  ["notListening", "KIVO is still starting", "Try again in a moment.", "tryAgain", "tryAgain", false],
  ["versionMismatch", "Update KIVO on Tab", "It runs an older version and can’t connect to this computer. On the device, download the new version from kivo.example.com/download, then connect again.", "howToUpdate", "tryAgain", false],
  ["versionMismatchComputer", "Update KIVO on this computer", "Tab runs a newer version. Update this app, then connect again.", "howToUpdate", "tryAgain", false],
  ["keyChanged", "Tab has a new identity", "If you didn’t reinstall KIVO on it, don’t connect: another device may be pretending to be it. If you did, forget it and pair it again.", "forget", "tryAgain", false],
  ["driverMissing", "KIVO needs a quick repair", "A part of KIVO that creates the extra monitor is missing or damaged. Repair fixes it. Windows asks for your permission, and it takes about a minute.", "repair", "repair", false],
  ["setupFailed", "The extra monitor didn’t start", "Tab connected, but this computer couldn’t start the session. Try again; if it keeps happening, restart the computer.", "tryAgain", "openLogFolder", false],
  ["lost", "The connection to Tab was lost", "Check that both are on the same Wi-Fi, or use a USB cable.", "tryAgain", "tryAgain", true],
  ["portInUse", "KIVO can’t start", "Another app is using the network port KIVO needs. If another copy of KIVO is open, close it.", "tryAgain", "tryAgain", false],
  ["wrongCode", "Pairing stopped", "The code was typed wrong too many times on Tab. Connect again to get a new code.", "tryAgain", "tryAgain", false],
  ["pairingTimedOut", "Pairing timed out", "Tab didn’t send the code in time. Connect again to get a new code.", "tryAgain", "tryAgain", false],
  ["startTimedOut", "Tab didn’t finish connecting", "Tab connected, but the extra monitor didn’t start in time. Try again; if it keeps happening, close KIVO on Tab and open it again.", "tryAgain", "tryAgain", true],
  ["other", "Something went wrong", "Try again. If it keeps happening, restart KIVO.", "tryAgain", "tryAgain", true],
];

describe("problem kinds", () => {
  it("covers every kind the page knows", () => {
    expect(KINDS.map((k) => k[0]).sort()).toEqual([...PROBLEM_KINDS].sort());
  });

  it.each(KINDS)("%s has its words, actions and cable hint", (kind, title, message, session, engine, hint) => {
    const p = problem(kind);
    const said = problemWords(p, TAB, false);
    expect([sayEn(said.title), sayEn(said.message)]).toEqual([title, message]);
    expect([actionForSession(p), actionForEngine(p)]).toEqual([session, engine]);
    expect(cableHintWords(p, "usb", false) !== null).toBe(hint);
    expect(cableHintWords(p, "adb", false) !== null).toBe(hint);
    expect(cableHintWords(p, "wifi", false)).toBeNull();
    expect(cableHintWords(p, null, false)).toBeNull();
    expect(cableHintWords(p, "usb", true)).toBeNull();
  });

  it("normalises versions by which side is older and unknown kinds to other", () => {
    expect(sayEn(problemWords(problem("versionMismatch", false), TAB, false).title)).toBe("Update KIVO on this computer");
    expect(sayEn(problemWords(problem("versionMismatch", true), TAB, false).title)).toBe("Update KIVO on Tab");
    for (const kind of ["nonsense", "toString", "windows10", "__proto__"]) {
      expect(sayEn(problemWords(problem(kind), TAB, false).title)).toBe("Something went wrong");
    }
    expect([actionForSession(problem("nonsense")), actionForEngine(problem("nonsense"))]).toEqual(["tryAgain", "tryAgain"]);
    expect(sayEn(cableHintWords(problem("nonsense"), "usb", false))).toMatch(/^Use a cable that carries data.*another USB port/);
    expect(cableHintWords(problem("versionMismatch", false), "usb", false)).toBeNull();
  });

  it("takes the shorter Wi-Fi-only messages for firewall and lost", () => {
    expect(sayEn(problemWords(problem("firewall"), TAB, true).message)).toBe(
      "Devices can’t connect over Wi-Fi. Repair KIVO to restore its firewall rules.",
    );
    expect(sayEn(problemWords(problem("lost"), TAB, true).message)).toBe("Check that both are on the same Wi-Fi.");
    expect(sayEn(problemWords(problem("noAnswer"), TAB, true).message)).toBe(sayEn(problemWords(problem("noAnswer"), TAB, false).message));
  });

  it("words engine problems without a device, with their own texts for setupFailed and windows10", () => {
    expect(sayEn(engineProblemWords(problem("setupFailed"), false).title)).toBe("KIVO couldn’t get ready");
    expect(sayEn(engineProblemWords(problem("windows10"), false).title)).toBe("On this Windows, your device shows a copy of your main screen");
    expect(actionForEngine(problem("windows10"))).toBe("learnMore");
    expect(sayEn(engineProblemWords(problem("noAnswer"), false).title)).toBe(" didn’t answer");
  });

  it("labels every action but none", () => {
    for (const action of PROBLEM_ACTIONS.filter((a) => a !== "none")) expect(i18n.exists(actionLabelKey(action))).toBe(true);
    expect(() => actionLabelKey("none")).toThrow();
  });

  it("says how to update by which side is older and where the app is", () => {
    expect(sayEn(howToUpdateWords(problem("versionMismatch", false), TAB))).toMatch(/^Download the latest KIVO for Windows.*connect Tab again\.$/);
    expect(sayEn(howToUpdateWords(problem("versionMismatch", null), TAB))).toBe(
      "On Tab, open kivo.example.com/download, download the new KIVO for Android and install it. Then connect it again from this computer.",
    );
    expect(sayEn(howToUpdateWords(problem("versionMismatch", true), TAB, true))).toMatch(/^On Tab, open Google Play/);
  });
});

describe("platform, names and the trying clock", () => {
  it("reads the platform from the app facts", () => {
    const info = (o: object) => ({ version: "1", build: null, os: "", osName: null, osBuild: null, osLanguage: null, logDir: "", metricsDir: "", development: false, demo: false, firstRelease: true, ...o });
    expect(platformOf(null)).toEqual({ wifiOnly: true, windows10: false, canRepair: true, os: "windows" });
    expect(platformOf(info({ osName: "windows", osBuild: 19040, firstRelease: false }))).toMatchObject({ wifiOnly: false, windows10: true });
    expect(platformOf(info({ osName: "windows", osBuild: 19041 })).windows10).toBe(false);
    expect(platformOf(info({ osName: "macos", osBuild: 10 }))).toMatchObject({ canRepair: false, os: "macos", windows10: false });
    expect([isWindows10(null), isWindows10(info({ osBuild: 19040 })), isWindows10(info({ osName: "windows", osBuild: null }))]).toEqual([false, true, false]);
    expect([canRepair(null), canRepair(info({ osName: "macos" }))]).toEqual([true, false]);
  });

  it("finds a paired entry by its device key", () => {
    const state = { paired: [{ id: "forget:" + "a1".repeat(32), name: "Tab" }] };
    expect(pairedIdOfKey("a1".repeat(32))).toBe("forget:" + "a1".repeat(32));
    expect(pairedByKey(state, "a1".repeat(32))?.name).toBe("Tab");
    expect(pairedByKey(state, "forget:" + "a1".repeat(32))).toBeUndefined();
  });

  it("tells phones by the smaller panel side", () => {
    expect(isPhonePanel(1080, 2400)).toBe(true);
    expect(isPhonePanel(1200, 1920)).toBe(false);
    expect(isPhonePanel(1100, 2000)).toBe(false);
    expect(isPhonePanel(null, 2000)).toBe(false);
  });

  it.each([
    [4999, null, false],
    [5000, "Trying for 5 s", false],
    [14999, "Trying for 14 s", false],
    [15000, "Trying for 15 s", true],
    [59999, "Trying for 59 s", true],
    [60000, "Trying for 1 min 0 s", true],
    [125000, "Trying for 2 min 5 s", true],
  ])("after %i ms says %s", (ms, trying, stop) => {
    const p = sessionProgress({ inProgress: true, progressOf: "starting:x", since: null }, ms);
    expect([sayEn(p.trying), p.stopTrying]).toEqual([trying, stop]);
  });

  it("counts from the engine's since when given, never below 0, and not at all when not in progress", () => {
    expect(tryingElapsedMs({ inProgress: true, progressOf: "k", since: 1000 }, 9000, 8000)).toBe(8000);
    expect(tryingElapsedMs({ inProgress: true, progressOf: "k", since: null }, 9000, 8000)).toBe(1000);
    expect(tryingElapsedMs({ inProgress: true, progressOf: "k", since: 20000 }, 9000, 8000)).toBe(0);
    expect(sessionProgress({ inProgress: false, progressOf: null, since: null }, 60000)).toEqual({ trying: null, stopTrying: false });
  });
});

describe("links and operating-system terms", () => {
  it("opens real links and says placeholders with their instruction", () => {
    const shop = linkOf("https://play.google.com/store/apps/details?id=x", false);
    expect(isGooglePlayLink(shop)).toBe(true);
    expect(isGooglePlayLink(linkOf("https://play.google.com.evil.test/", false))).toBe(false);
    // The device app comes from the product's own download page, for both kinds of device.
    expect([DEVICE_APP_IN_STORE, APPLE_APP_IN_STORE]).toEqual([false, false]);
    expect(getAppOffer(shop, { usb: true, apple: false })).toEqual({ kind: "open", url: shop.url });
    const offer = getAppOffer(linkOf("https://kivo.example.com/download", true), { usb: false, apple: false });
    expect(offer.kind === "say" && [offer.shown, sayEn(offer.instruction)]).toEqual([
      "kivo.example.com/download",
      "On the tablet or phone, open this address to get the Android app. The “Read me first” file there says how to install it and which warnings to accept.",
    ]);
  });

  it("builds the contact address from a cleaned app text", () => {
    const url = new URL(contactSupportUrl("Crash\r\n\tin  view\u007f" + "x".repeat(200), "", "Win 11"));
    expect(url.searchParams.get("topic")).toBe("support");
    expect(url.searchParams.get("app")).toBe(("Crash in view " + "x".repeat(200)).slice(0, 120));
    expect(url.searchParams.has("device")).toBe(false);
    expect(url.searchParams.get("computer")).toBe("Win 11");
    expect(url.search).toContain("app=Crash+in+view+x");
  });

  it("fills operating-system terms, the caller's parameters winning", () => {
    const hint = named("desktop.devices.arrangeHint");
    expect(sayEn(hint)).toBe("Windows decides where the extra monitor sits; drag it in Display settings.");
    expect(sayEn(named("desktop.devices.arrangeHint", { displaySettings: "X" }))).toBe("Windows decides where the extra monitor sits; drag it in X.");
    expect(hint).toMatchObject({ params: { displaySettings: words("shared.os.windows.displaySettings") } });
  });
});
