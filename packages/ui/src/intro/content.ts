// The contents of the introduction's steps, as values.
import type { RepairOutcome } from "../bridge/schemas";
import type { Platform } from "../session/platform";
import { APPLE_APP_IN_STORE, DEVICE_APP_IN_STORE, DEVICE_APP_LINKS, linkOpens, type Link, type Release } from "../session/words";
import { words, type Words } from "../texts/words";
import { NOTHING_FOUND_AFTER_MS, type IntroductionState, type IntroStep } from "../stores/intro";

export type FindState = "found" | "looking" | "nothingYet";

export function findState(state: IntroductionState, nearbyRows: number, now: number): FindState {
  if (nearbyRows > 0) return "found";
  return state.checksAsked || now - state.findSince >= NOTHING_FOUND_AFTER_MS ? "nothingYet" : "looking";
}

export function findBodyKey(release: Release): string {
  return release.usb ? "desktop.intro.find.body" : "desktop.intro.find.bodyWifiOnly";
}

export function findChecks(release: Release): Words[] {
  return [
    words("desktop.intro.find.empty.checkOpen"),
    words("desktop.intro.find.empty.checkWifi"),
    ...(release.usb ? [words("desktop.intro.find.empty.checkUsb")] : []),
  ];
}

export function primaryLabelKey(step: IntroStep, repairFailure: RepairOutcome | null, device: "android" | "apple" | null): string | null {
  switch (step) {
    case "welcome":
      return "desktop.intro.welcome.start";
    case "getApp":
      return device ? "desktop.intro.getApp.haveApp" : null;
    case "connect":
      return "desktop.intro.next";
    case "repair":
      return repairFailure ? "shared.problem.tryAgain.label" : "shared.problem.repair.label";
    case "find":
      return null;
    case "connected":
      return "desktop.intro.connected.done";
  }
}

export function canGoBack(step: IntroStep): boolean {
  return step !== "welcome" && step !== "repair" && step !== "connected";
}

export function connectedTips(os: Platform["os"]): [Words, Words] {
  if (os === "macos") {
    return [
      words("desktop.intro.connected.positionMac", {
        displaysPath: words("shared.os.macos.displaysPath"),
        arrange: words("shared.os.macos.arrange"),
      }),
      words("desktop.intro.connected.sizeMac"),
    ];
  }
  return [
    words("desktop.intro.connected.position", { displayPath: words("shared.os.windows.displayPath") }),
    words("desktop.intro.connected.size", { scale: words("shared.os.windows.scale") }),
  ];
}

export const GET_APP_CHOICE_LOOKS = {
  installed: { label: "desktop.intro.getApp.choice.installed", variant: "filled", glyph: "check_circle" },
  android: { label: "desktop.intro.getApp.choice.android", variant: "tonal", glyph: "tablet_android" },
  apple: { label: "desktop.intro.getApp.choice.apple", variant: "tonal", glyph: "smartphone" },
} as const;

export type GetAppPage =
  | { kind: "choose"; body: Words }
  | { kind: "link"; body: Words; link: Link; qr: boolean };

export function getAppPage(device: "android" | "apple" | null): GetAppPage {
  if (device === null) return { kind: "choose", body: words("desktop.intro.getApp.chooseBody") };
  const link = DEVICE_APP_LINKS[device];
  const body =
    device === "android"
      ? DEVICE_APP_IN_STORE
        ? "desktop.intro.getApp.android.bodyStore"
        : "desktop.intro.getApp.android.bodyApk"
      : APPLE_APP_IN_STORE
        ? "desktop.intro.getApp.apple.bodyStore"
        : "desktop.intro.getApp.apple.bodySoon";
  return { kind: "link", body: words(body), link, qr: linkOpens(link) };
}

export interface ConnectWay {
  glyph: string;
  title: Words;
  body: Words;
  hint: Words | null;
  note: Words | null;
}

export interface ConnectContent {
  title: Words;
  body: Words;
  ways: ConnectWay[];
}

export function connectStep(device: "android" | "apple" | null, os: Platform["os"], publicWarning: boolean): ConnectContent {
  const wifi: ConnectWay = {
    glyph: "wifi",
    title: words("desktop.devices.empty.wifiTitle"),
    body: words("desktop.intro.connect.wifiBody"),
    hint: null,
    note: null,
  };
  if (device === "apple" && os === "windows") {
    return { title: words("desktop.intro.connect.appleWindows.title"), body: words("desktop.intro.connect.appleWindows.body"), ways: [wifi] };
  }
  const apple = device === "apple";
  const usb: ConnectWay = {
    glyph: "usb",
    title: words(apple ? "desktop.intro.connect.appleUsb.title" : "desktop.devices.empty.usbTitle"),
    body: words(apple ? "desktop.intro.connect.appleUsb.body" : "desktop.devices.empty.usbBody"),
    hint: words("shared.cable.dataHint.short"),
    note: publicWarning ? words("desktop.intro.connect.usbRecommended") : null,
  };
  return { title: words("desktop.intro.connect.title"), body: words("desktop.intro.connect.body"), ways: [wifi, usb] };
}
