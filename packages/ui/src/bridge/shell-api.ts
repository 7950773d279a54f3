/**
 * The global API that the desktop app's window shell injects into the page before any page
 * script runs. This file is the one place that names it; the shell follows it.
 *
 *   window.__LUMARO_SHELL__ = {
 *     core: {
 *       // Runs the named command with a record of named arguments; resolves to the command's
 *       // answer (any JSON value) or rejects with the failure (an Error or its text).
 *       invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
 *     },
 *     event: {
 *       // Calls handler with {event, payload} for each event of that name; resolves to a
 *       // function that ends the subscription.
 *       listen(event: string, handler: (event: { event: string; payload: unknown }) => void):
 *         Promise<() => void>;
 *     },
 *   };
 *
 * A page without this global (or with one lacking either function) runs on the demo transport.
 */

export const SHELL_API_GLOBAL = "__LUMARO_SHELL__";

export interface ShellEvent {
  event: string;
  payload: unknown;
}

export interface ShellApi {
  core: { invoke(command: string, args?: Record<string, unknown>): Promise<unknown> };
  event: { listen(event: string, handler: (event: ShellEvent) => void): Promise<() => void> };
}

export function findShellApi(scope: unknown = globalThis): ShellApi | null {
  if (scope === null || typeof scope !== "object") return null;
  const api = (scope as Record<string, unknown>)[SHELL_API_GLOBAL] as Partial<ShellApi> | undefined;
  if (!api || typeof api !== "object") return null;
  if (typeof api.core?.invoke !== "function" || typeof api.event?.listen !== "function") return null;
  return api as ShellApi;
}
