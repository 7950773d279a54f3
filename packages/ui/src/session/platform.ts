// What this computer can do, from the app facts.
import type { AppInfo } from "../bridge/schemas";

export const FIRST_VIRTUAL_DISPLAY_BUILD = 19041;

export interface Platform {
  wifiOnly: boolean;
  windows10: boolean;
  canRepair: boolean;
  os: "windows" | "macos";
}

export function platformOf(info: AppInfo | null): Platform {
  const os = info?.osName === "macos" ? "macos" : "windows";
  return {
    wifiOnly: info?.firstRelease !== false,
    windows10: os === "windows" && info?.osBuild != null && info.osBuild < FIRST_VIRTUAL_DISPLAY_BUILD,
    canRepair: os !== "macos",
    os,
  };
}

export function pairedIdOf(key: string): string {
  return "forget:" + key;
}
