// Words of the elevated helper jobs' outcomes.
import type { RepairOutcome } from "../bridge/schemas";
import { words, type Words } from "../texts/words";
import type { CableJob } from "../stores/view";
import { repairFinished } from "../stores/intro";

const CABLE_KEYS: Record<CableJob, { title: string; running: string; outcome: Record<RepairOutcome, string> }> = {
  bind: {
    title: "desktop.cable.setup.title",
    running: "desktop.cable.setup.running",
    outcome: {
      done: "desktop.cable.setup.done",
      restartNeeded: "desktop.cable.setup.restart",
      failed: "desktop.cable.setup.failed",
      missing: "desktop.cable.setup.missing",
    },
  },
  unbind: {
    title: "desktop.cable.giveBack.title",
    running: "desktop.cable.giveBack.running",
    outcome: {
      done: "desktop.cable.giveBack.done",
      restartNeeded: "desktop.cable.giveBack.restart",
      failed: "desktop.cable.giveBack.failed",
      missing: "desktop.cable.giveBack.missing",
    },
  },
};

export function cableDialog(job: CableJob, outcome: RepairOutcome, device: Words): { title: Words; body: Words } {
  const keys = CABLE_KEYS[job];
  return {
    title: job === "bind" ? words(keys.title, { device }) : words(keys.title),
    body: words(keys.outcome[outcome], { device }),
  };
}

export function cableRunning(job: CableJob, device: Words): Words {
  return words(CABLE_KEYS[job].running, { device });
}

/** Running words of a cable job whose id is the one the session card's problem sets up, else null. */
export function sessionCableBusy(
  cableSetupId: string | null,
  cableJob: { id: string; job: CableJob } | null,
  device: Words,
): Words | null {
  return cableJob && cableSetupId !== null && cableJob.id === cableSetupId ? cableRunning(cableJob.job, device) : null;
}

export const REPAIR_TITLE = words("desktop.repair.title");
export const REPAIR_RUNNING = words("desktop.repair.running");

const REPAIR_SENTENCES: Record<RepairOutcome, string> = {
  done: "desktop.repair.done",
  restartNeeded: "desktop.repair.restart",
  failed: "desktop.repair.failed",
  missing: "desktop.repair.missing",
};

export function repairSentence(outcome: RepairOutcome): Words {
  return words(REPAIR_SENTENCES[outcome]);
}

export type RepairPlace = "devices" | "introduction";

export function repairDialog(outcome: RepairOutcome, place: RepairPlace): { title: Words; body: Words } | null {
  if (place === "introduction" && !repairFinished(outcome)) return null;
  return { title: REPAIR_TITLE, body: repairSentence(outcome) };
}

export function introRepairFailure(outcome: RepairOutcome): { title: Words; message: Words } {
  return {
    title: words("desktop.intro.repair.failed.title"),
    message: outcome === "missing" ? repairSentence("missing") : words("desktop.intro.repair.failed.message"),
  };
}
