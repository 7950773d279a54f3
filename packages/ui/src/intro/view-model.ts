// Everything the introduction screen draws, gathered from the stores, with its handlers.
import { useEffect, useState } from "react";
import { deviceActions, helpActions, introActions, introRepairFailure, repairActions, type FinishReason } from "../actions";
import { useEngineStore } from "../stores/engine";
import { helperRunning, useViewStore } from "../stores/view";
import { usePlatform } from "../stores/platform";
import { releaseOf } from "../session/words";
import { introductionRows, publicNetworkWarning } from "../devices/view";
import { useDevices } from "../devices/use-devices";
import { canGoBack, connectedTips, connectStep, findState, getAppPage, primaryLabelKey } from "./content";
import { driverMissing, introSteps, pipCount, pipIndex, type GetAppChoice } from "../stores/intro";

const TICK_MS = 1000;

/** The wall clock, read again every second while running. */
function useTicking(running: boolean): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!running) return;
    setNow(Date.now());
    const timer = setInterval(() => setNow(Date.now()), TICK_MS);
    return () => clearInterval(timer);
  }, [running]);
  return now;
}

export function useIntroduction() {
  const intro = useViewStore((s) => s.intro);
  const linkCopied = useViewStore((s) => s.linkCopied);
  const repairRunning = useViewStore((s) => s.repairRunning);
  const cableRunning = useViewStore((s) => s.cableRunning);
  const state = useEngineStore((s) => s.state);
  const platform = usePlatform();
  const release = releaseOf(platform);
  const steps = introSteps(release.usb, driverMissing(state, platform));
  const now = useTicking(intro.active && intro.step === "find");
  // The found rows act exactly as on the devices page: same buttons, same replace question.
  const devices = useDevices();
  const rows = devices.view ? introductionRows(devices.view.nearby) : [];
  const warning = state ? publicNetworkWarning(state, platform) : null;
  const helperBusy = helperRunning({ repairRunning, cableRunning });
  const finish = (reason: FinishReason) => introActions.finish(reason);

  return {
    intro,
    release,
    steps,
    pips: { count: pipCount(release.usb), index: pipIndex(intro.step, release.usb) },
    primaryKey: primaryLabelKey(intro.step, intro.repairFailure, intro.device),
    canGoBack: canGoBack(intro.step),
    findState: findState(intro, rows.length, now),
    rows,
    devices,
    warning,
    tips: connectedTips(platform.os),
    repairRunning,
    cableRunning,
    helperBusy,
    repairFailure: intro.repairFailure ? introRepairFailure(intro.repairFailure) : null,
    linkCopied,
    getApp: getAppPage(intro.device),
    connect: connectStep(intro.device, platform.os, warning !== null),
    primary(): void {
      if (intro.step === "repair") void repairActions.run("introduction");
      else if (intro.step === "connected") finish("done");
      else introActions.next();
    },
    back: introActions.back,
    skip: () => finish(intro.step === "connected" ? "done" : "skipped"),
    notNow: introActions.notNow,
    choose: (choice: GetAppChoice) => introActions.choose(choice),
    copyLink: (url: string) => void introActions.copyLink(url),
    showChecks: introActions.showChecks,
    searchAgain: introActions.searchAgain,
    openNetworkSettings: deviceActions.openNetworkSettings,
    openLogFolder: helpActions.openLogFolder,
  };
}

export type IntroductionView = ReturnType<typeof useIntroduction>;
