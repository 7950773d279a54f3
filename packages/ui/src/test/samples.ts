// Small shell records for the tests.
import type { AppStateInput } from "../bridge/schemas";

type PairedInput = AppStateInput["paired"][number];

export function idleState(overrides: Partial<AppStateInput> = {}): AppStateInput {
  return {
    hostName: "PC",
    engine: { state: "ready", mode: "extend", line: "" },
    session: { state: "idle", line: "Not connected.", canDisconnect: false },
    devices: [],
    inputAllowed: true,
    paired: [],
    ...overrides,
  };
}

export const PAIRED_ID = "forget:" + "ab".repeat(32);

export function pairedRecord(overrides: Partial<PairedInput> = {}): PairedInput {
  return {
    id: PAIRED_ID,
    name: "Tab",
    fingerprint: "ab-ab",
    pairedAtUnix: 1,
    orientation: "ask",
    followRotation: false,
    ...overrides,
  };
}
