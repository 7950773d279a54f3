// The tray's tooltip and menu words for a state.
import type { AppState, Orientation, UpdateView } from "../bridge/schemas";
import { deviceName, words, type Words } from "../texts/words";

export const TOOLTIP_MAX = 127;

export interface TrayWords {
  tooltip: Words;
  open: Words;
  disconnect: Words;
  disconnectEnabled: boolean;
  turn: Words;
  turnId: string | null;
  turnTo: Orientation | null;
  quit: Words;
  update: Words | null;
}

export function tooltipWords(state: AppState | null): Words {
  if (!state) return words("desktop.tray.tooltip.starting");
  const session = state.session;
  if (state.pairing) {
    const named = session.displayName || state.pairing.forDevice;
    return state.pairing.forDevice
      ? words("desktop.tray.tooltip.pairing", { device: deviceName(named) })
      : words("desktop.tray.tooltip.pairingNewDevice");
  }
  if (state.orientationPrompt) return words("desktop.tray.tooltip.orientation");
  const engine = state.engine;
  if (engine.state === "failed" || (engine.state === "ready" && engine.mode === "mirror" && engine.problem)) {
    return words("desktop.tray.tooltip.problem");
  }
  if (engine.state === "starting") return words("desktop.tray.tooltip.starting");
  const device = deviceName(session.displayName || session.device);
  switch (session.state) {
    case "streaming":
      return words("desktop.tray.tooltip.connected", { device });
    case "reconnecting":
      return words("desktop.tray.tooltip.reconnecting", { device });
    case "starting":
    case "waiting":
    case "inviting":
      return words("desktop.tray.tooltip.connecting", { device });
    default:
      return words("desktop.tray.tooltip.ready", { device });
  }
}

/** The main session's turn choice: only while it streams to a paired device with a known orientation. */
export function turnTarget(state: AppState | null): { id: string; to: Orientation } | null {
  const session = state?.session;
  if (!state || !session || session.state !== "streaming" || !session.pairedId || !session.orientation) return null;
  if (!state.paired.some((p) => p.id === session.pairedId)) return null;
  return { id: session.pairedId, to: session.orientation === "landscape" ? "portrait" : "landscape" };
}

export function trayWords(state: AppState | null, update: UpdateView | null): TrayWords {
  const turn = turnTarget(state);
  return {
    tooltip: tooltipWords(state),
    open: words("desktop.tray.open"),
    disconnect: words("desktop.tray.disconnect"),
    disconnectEnabled: state?.session.canDisconnect ?? false,
    turn: words(turn?.to === "landscape" ? "desktop.session.turnLandscape" : "desktop.session.turnPortrait"),
    turnId: turn?.id ?? null,
    turnTo: turn?.to ?? null,
    quit: words("desktop.tray.quit"),
    update: update?.state === "ready" ? words("desktop.update.ready.restart") : null,
  };
}

export function clampTooltip(text: string): string {
  if (text.length <= TOOLTIP_MAX) return text;
  let cut = text.slice(0, TOOLTIP_MAX - 1);
  const last = cut.charCodeAt(cut.length - 1);
  if (last >= 0xd800 && last <= 0xdbff) cut = cut.slice(0, -1);
  return cut + "…";
}
