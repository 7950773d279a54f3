import { findShellApi } from "./shell-api";

export type Args = Record<string, unknown>;
export type Unsubscribe = () => void;

export interface Transport {
  invoke(command: string, args?: Args): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<Unsubscribe>;
}

// The transport over the shell's injected API, or null when the page runs outside the shell.
export function shellTransport(scope: unknown = globalThis): Transport | null {
  const api = findShellApi(scope);
  if (!api) return null;
  return {
    invoke: (command, args) => api.core.invoke(command, args),
    listen: (event, handler) => api.event.listen(event, (e) => handler(e?.payload)),
  };
}
