// The engine's own dialogs (pairing code, orientation question) and what the user dismissed.
import type { AppState, OrientationPrompt, Pairing } from "../bridge/schemas";
import { pairedByKey } from "../bridge/paired";
import { deviceName, words, type Words } from "../texts/words";
import type { DialogMemory } from "./view";

export type EngineDialog = { kind: "pairing"; pairing: Pairing } | { kind: "orientation"; prompt: OrientationPrompt };

export function updateMemory(memory: DialogMemory, state: AppState): DialogMemory {
  const cancelledCode = state.pairing && state.pairing.code === memory.cancelledCode ? memory.cancelledCode : null;
  const dismissedPrompt =
    state.orientationPrompt && state.orientationPrompt.id === memory.dismissedPrompt ? memory.dismissedPrompt : null;
  if (cancelledCode === memory.cancelledCode && dismissedPrompt === memory.dismissedPrompt) return memory;
  return { cancelledCode, dismissedPrompt };
}

export function engineDialog(state: AppState | null, memory: DialogMemory): EngineDialog | null {
  if (!state) return null;
  if (state.pairing && state.pairing.code !== memory.cancelledCode) return { kind: "pairing", pairing: state.pairing };
  if (state.orientationPrompt && state.orientationPrompt.id !== memory.dismissedPrompt) {
    return { kind: "orientation", prompt: state.orientationPrompt };
  }
  return null;
}

export function dialogIdentity(dialog: EngineDialog | null): string | null {
  if (!dialog) return null;
  return dialog.kind === "pairing" ? "pairing:" + dialog.pairing.code : "orientation:" + dialog.prompt.id;
}

export function spelledDigits(code: string): string {
  return [...code].filter((c) => c >= "0" && c <= "9").join(" ");
}

export interface PairingWords {
  title: Words;
  body: Words;
  code: string;
  codeName: Words;
}

export function pairingWords(pairing: Pairing, state: AppState): PairingWords {
  const codeName = words("desktop.pairing.codeName", { digits: spelledDigits(pairing.code) });
  if (pairing.forDevice) {
    const session = state.session;
    const name = session.device === pairing.forDevice ? session.displayName || pairing.forDevice : pairing.forDevice;
    const device = deviceName(name);
    return {
      title: words("desktop.pairing.title", { device }),
      body: words("desktop.pairing.body", { device }),
      code: pairing.code,
      codeName,
    };
  }
  return {
    title: words("desktop.pairing.titleNewDevice"),
    body: words("desktop.pairing.bodyNewDevice"),
    code: pairing.code,
    codeName,
  };
}

export function orientationDevice(prompt: OrientationPrompt, state: AppState): Words {
  const paired = pairedByKey(state, prompt.id);
  let name = paired?.displayName || prompt.device;
  if (state.session.device === prompt.device && state.session.displayName) name = state.session.displayName;
  return deviceName(name);
}
