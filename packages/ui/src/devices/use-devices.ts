// Feeds the devices page from the stores and wires each control to its action.
import { useEffect, useMemo, useReducer, useRef } from "react";
import type { Orientation, ProblemView } from "../bridge/schemas";
import {
  cableActions,
  deviceActions,
  helpActions,
  repairActions,
  sessionCableBusy,
  viewActions,
} from "../actions";
import { useEngineStore } from "../stores/engine";
import { helperRunning as anyHelperRunning, useViewStore } from "../stores/view";
import { text, words, type Words } from "../texts/words";
import {
  APP_LINK,
  getAppOffer,
  howToUpdateWords,
  problemWords,
  progressKey,
  releaseOf,
  tryingElapsedMs,
  type GetAppOffer,
  type ProblemAction,
  type ProgressOf,
} from "../session/words";
import { usePlatform } from "../stores/platform";
import { devicesView, replacementFor, type DevicesView, type NearbyRow, type RowButton, type SessionCard } from "./view";

export interface ProblemContext {
  problem: ProblemView;
  title: Words;
  device: Words | string;
  tryAgainId: string | null;
  pairedId: string | null;
  cableSetupId: string | null;
}

export function runProblemAction(action: ProblemAction, context: ProblemContext): void {
  switch (action) {
    case "tryAgain":
      if (context.tryAgainId !== null) void deviceActions.connect(context.tryAgainId);
      else deviceActions.searchAgain();
      return;
    case "repair":
      void repairActions.run("devices");
      return;
    case "howToUpdate":
      viewActions.showMessage(context.title, howToUpdateWords(context.problem, context.device));
      return;
    case "learnMore":
      viewActions.showMessage(context.title, words("desktop.problem.windows10.details"));
      return;
    case "forget":
      if (context.pairedId !== null) viewActions.askForget(context.pairedId);
      return;
    case "openLogFolder":
      helpActions.openLogFolder();
      return;
    case "openNetworkSettings":
      deviceActions.openNetworkSettings();
      return;
    case "useCable":
      if (context.cableSetupId !== null) {
        const device = typeof context.device === "string" ? text(context.device) : context.device;
        void cableActions.run("bind", context.cableSetupId, device);
      }
      return;
    default:
      return;
  }
}

/** The context a session card's problem buttons act with: that card's own. */
export function cardContext(card: SessionCard): ProblemContext {
  const banner = card.problem;
  return {
    problem: banner?.problem ?? { kind: "other", deviceIsOlder: null },
    title: banner?.title ?? words("shared.problem.other.title"),
    device: card.device,
    tryAgainId: banner?.tryAgainId ?? null,
    pairedId: card.paired?.id ?? null,
    cableSetupId: banner?.cableSetupId ?? null,
  };
}

export function runRowButton(row: NearbyRow, button: RowButton): void {
  switch (button.action) {
    case "connect": {
      const state = useEngineStore.getState().state;
      if (state && replacementFor(state, button.id) !== null) viewActions.askReplace(button.id);
      else void deviceActions.connect(button.id);
      return;
    }
    case "repair":
      void repairActions.run("devices");
      return;
    case "useCable":
      void cableActions.run("bind", button.id, row.name);
      return;
    case "allowOnDevice": {
      const usbPrompt = problemWords({ kind: "usbPrompt", deviceIsOlder: null }, row.name, false);
      viewActions.showMessage(usbPrompt.title, usbPrompt.message);
      return;
    }
  }
}

export function giveFileTransferBack(row: NearbyRow): void {
  if (row.fileTransfer) void cableActions.run("unbind", row.fileTransfer.id, row.name);
}

/** How long a card has been trying; draws the card anew every second while it is in progress. */
export function useTryingFor(card: ProgressOf | null): number {
  const key = progressKey(card);
  const seen = useRef<{ key: string | null; at: number }>({ key: null, at: 0 });
  if (seen.current.key !== key) seen.current = { key, at: Date.now() };
  const [, tick] = useReducer((n: number) => n + 1, 0);
  useEffect(() => {
    if (key === null) return;
    const timer = setInterval(tick, 1000);
    return () => clearInterval(timer);
  }, [key]);
  return card && key !== null ? tryingElapsedMs(card, Date.now(), seen.current.at) : 0;
}

export interface DevicesWiring {
  view: DevicesView | null;
  wifiOnly: boolean;
  jobs: { repairRunning: boolean; cableRunning: { id: string; job: "bind" | "unbind" } | null };
  helperRunning: boolean;
  cableBusyOf: (card: SessionCard) => Words | null;
  getApp: GetAppOffer;
  onSearchAgain: () => void;
  onArrangeDisplays: () => void;
  onPairNewDevice: () => void;
  onRowButton: (row: NearbyRow, button: RowButton) => void;
  onGiveFileTransferBack: (row: NearbyRow) => void;
  onProblemAction: (card: SessionCard, action: ProblemAction) => void;
  onEngineAction: (action: ProblemAction) => void;
  onOpenNetworkSettings: () => void;
  onDisconnect: (card: SessionCard) => void;
  onTurn: (pairedId: string, to: Orientation) => void;
  onFavorite: (pairedId: string, favorite: boolean) => void;
  onRename: (pairedId: string) => void;
  onForget: (pairedId: string) => void;
  onConnectionDetails: (pairedId: string) => void;
  onGetApp: () => void;
}

export function useDevices(): DevicesWiring {
  const state = useEngineStore((s) => s.state);
  const platform = usePlatform();
  const repairRunning = useViewStore((s) => s.repairRunning);
  const cableRunning = useViewStore((s) => s.cableRunning);
  const view = useMemo(() => (state ? devicesView(state, platform) : null), [state, platform]);
  const getApp = useMemo(() => getAppOffer(APP_LINK, releaseOf(platform)), [platform]);
  const jobs = { repairRunning, cableRunning };
  return {
    view,
    wifiOnly: platform.wifiOnly,
    jobs,
    helperRunning: anyHelperRunning(jobs),
    cableBusyOf: (card) => sessionCableBusy(card.problem?.cableSetupId ?? null, cableRunning, card.device),
    getApp,
    onSearchAgain: () => deviceActions.searchAgain(),
    onArrangeDisplays: () => deviceActions.openDisplaySettings(),
    onPairNewDevice: () => deviceActions.pairNewDevice(),
    onRowButton: runRowButton,
    onGiveFileTransferBack: giveFileTransferBack,
    onProblemAction: (card, action) => runProblemAction(action, cardContext(card)),
    onEngineAction: (action) => {
      const engine = view?.engine;
      runProblemAction(action, {
        problem: engine?.problem ?? { kind: "other", deviceIsOlder: null },
        title: engine?.title ?? words("shared.problem.other.title"),
        device: text(""),
        tryAgainId: null,
        pairedId: null,
        cableSetupId: null,
      });
    },
    onOpenNetworkSettings: () => deviceActions.openNetworkSettings(),
    onDisconnect: (card) => {
      if (card.index === 0) deviceActions.disconnect();
      else if (card.disconnectId !== null) deviceActions.disconnectDevice(card.disconnectId);
    },
    onTurn: (pairedId, to) => deviceActions.turn(pairedId, to),
    onFavorite: (pairedId, favorite) => deviceActions.setFavorite(pairedId, favorite),
    onRename: (pairedId) => viewActions.askRename(pairedId),
    onForget: (pairedId) => viewActions.askForget(pairedId),
    onConnectionDetails: (pairedId) => viewActions.showDetails(pairedId),
    onGetApp: () => {
      if (getApp.kind === "open") helpActions.openUrl(getApp.url);
    },
  };
}
