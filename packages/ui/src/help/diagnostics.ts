// The plain-text summary that the user pastes into a message to support: no names, codes or keys.
import type { AppInfo, AppState, ProblemView } from "../bridge/schemas";
import { shortNote } from "../devices/view";

function problemItem(problem: ProblemView | null): string {
  if (!problem) return "";
  if (problem.kind === "versionMismatch" && problem.deviceIsOlder !== null) {
    return `problem versionMismatch (${problem.deviceIsOlder ? "device older" : "computer older"})`;
  }
  return "problem " + problem.kind;
}

function items(...parts: (string | null | undefined)[]): string {
  return parts.filter((p): p is string => !!p).join(", ");
}

/** One decimal, without a trailing ".0". */
function shortDecimal(value: number): string {
  const fixed = value.toFixed(1);
  return fixed.endsWith(".0") ? fixed.slice(0, -2) : fixed;
}

function isoSeconds(now: Date): string {
  return now.toISOString().replace(/\.\d+Z$/, "Z");
}

function nearbyGroups(state: AppState): string {
  const groups = new Map<string, { count: number; problems: string[] }>();
  for (const device of state.devices) {
    let group = groups.get(device.link);
    if (!group) groups.set(device.link, (group = { count: 0, problems: [] }));
    group.count += 1;
    const kind = device.usbProblem?.kind;
    if (kind && !group.problems.includes(kind)) group.problems.push(kind);
  }
  return [...groups.keys()]
    .sort()
    .map((link) => {
      const group = groups.get(link)!;
      const problems = group.problems.length > 0 ? ` (problem ${group.problems.join(", ")})` : "";
      return `${link} ${group.count}${problems}`;
    })
    .join(", ");
}

export function diagnosticsReport(state: AppState | null, info: AppInfo | null, language: string, now: Date): string {
  const build = info?.build != null ? ` (build ${info.build})` : "";
  const lines = [
    `KIVO ${info?.version || "unknown"}${build}${info?.development ? " (development build)" : ""}`,
    `System: ${info?.os || "unknown"}`,
    `Wi-Fi only: ${info?.firstRelease === false ? "no" : "yes"}`,
    `Language: ${language}`,
    `Time: ${isoSeconds(now)}`,
  ];
  if (!state) {
    lines.push("Engine: no state yet");
    return lines.join("\n") + "\n";
  }
  const { engine, session } = state;
  lines.push(`Engine: ${items(engine.state, engine.mode, problemItem(engine.problem))}`);
  const note = shortNote(engine.note);
  if (note) lines.push(`Engine note: ${note}`);
  lines.push(`Session: ${items(session.state, session.link, problemItem(session.problem))}`);
  if (session.stream) {
    const s = session.stream;
    lines.push(`Stream: ${s.codec} ${s.width}x${s.height} at ${shortDecimal(s.frameRate)} fps`);
  }
  if (session.live) {
    const l = session.live;
    const host = l.hostLatencyMs !== null ? `, host ${l.hostLatencyMs.toFixed(1)} ms` : "";
    lines.push(`Live: ${l.framesPerSecond.toFixed(1)} fps, ${l.megabitsPerSecond.toFixed(1)} Mbit/s${host}`);
  }
  lines.push(`Network: ${state.network?.category || "none"}`);
  const nearby = state.devices.length;
  lines.push(`Devices nearby: ${nearby}${nearby > 0 ? ` (${nearbyGroups(state)})` : ""}`);
  const favourites = state.paired.filter((p) => p.favorite).length;
  lines.push(`Paired devices: ${state.paired.length}${favourites > 0 ? ` (${favourites} favourite)` : ""}`);
  lines.push(`Pairing code shown: ${state.pairing ? "yes" : "no"}`);
  lines.push(`Orientation question open: ${state.orientationPrompt ? "yes" : "no"}`);
  lines.push(`Touch and pen: ${state.inputAllowed ? "on" : "off"}`);
  return lines.join("\n") + "\n";
}

/** The app text of the contact form: version, build and system. */
export function contactAppText(info: AppInfo | null): string {
  const build = info?.build != null ? ` (${info.build})` : "";
  return `KIVO ${info?.version || "unknown"}${build} ${info?.os || "unknown system"}`;
}

export type ComputerKind = "mac" | "windows-10" | "windows-11";

export function computerKind(os: string | null | undefined): ComputerKind | null {
  const text = (os ?? "").toLowerCase();
  if (text.startsWith("macos") || text.startsWith("mac os")) return "mac";
  if (/^windows 10(?![0-9a-z])/.test(text)) return "windows-10";
  if (text.startsWith("windows")) return "windows-11";
  return null;
}
