import { getBridge } from "../bridge";

/** A page log line, sent to the shell's log through "log_line". */
export function log(line: string): void {
  getBridge().logLine(line);
}
