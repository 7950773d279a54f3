// What this computer can do, from the app facts.
import type { AppInfo } from "../bridge/schemas";

export const FIRST_VIRTUAL_DISPLAY_BUILD = 19041;

export interface Platform {
  wifiOnly: boolean;
  windows10: boolean;
  canRepair: boolean;
  os: "windows" | "macos";
}

/** Windows older than the first build with separate virtual monitors. */
export function isWindows10(info: AppInfo | null): boolean {
  return info?.osName !== "macos" && info?.osBuild != null && info.osBuild < FIRST_VIRTUAL_DISPLAY_BUILD;
}

/** The setup helper can repair this installation (no facts yet counts as yes). */
export function canRepair(info: AppInfo | null): boolean {
  return info?.osName !== "macos";
}

export function platformOf(info: AppInfo | null): Platform {
  return {
    wifiOnly: info?.firstRelease !== false,
    windows10: isWindows10(info),
    canRepair: canRepair(info),
    os: info?.osName === "macos" ? "macos" : "windows",
  };
}
