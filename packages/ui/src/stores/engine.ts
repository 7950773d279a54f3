// The engine store: a mirror of what the shell reports.
import { create } from "zustand";
import {
  DEFAULT_UI_SETTINGS,
  type AccountView,
  type AppInfo,
  type AppState,
  type UiSettings,
  type UpdateView,
} from "../bridge/schemas";

export interface EngineStore {
  state: AppState | null;
  received: number;
  info: AppInfo | null;
  ui: UiSettings;
  uiLoaded: boolean;
  startAtSignIn: boolean | null;
  account: AccountView | null;
  update: UpdateView | null;
}

export const INITIAL_ENGINE: EngineStore = Object.freeze({
  state: null,
  received: 0,
  info: null,
  ui: DEFAULT_UI_SETTINGS,
  uiLoaded: false,
  startAtSignIn: null,
  account: null,
  update: null,
});

export const useEngineStore = create<EngineStore>()(() => ({ ...INITIAL_ENGINE }));

/** Without app facts, and for a first release, the page is a Wi-Fi-only product. */
export function selectWifiOnly(s: Pick<EngineStore, "info">): boolean {
  return s.info?.firstRelease !== false;
}
