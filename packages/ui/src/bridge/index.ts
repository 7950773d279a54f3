// The page's one transport and bridge, made at first use: the shell's when its API is present,
// else the demo transport with options from the page's query string.
import { createBridge, bridgeLog, type Bridge } from "./bridge";
import { shellTransport, type Transport } from "./transport";
import { fakeTransport, demoOptionsFromQuery } from "./demo/fake-transport";

function chooseTransport(): Transport {
  const shell = shellTransport();
  if (shell) return shell;
  const query = typeof location === "undefined" ? "" : location.search;
  return fakeTransport(demoOptionsFromQuery(query));
}

let current: Bridge | null = null;

export function installTransport(transport: Transport): Bridge {
  current = createBridge(transport, bridgeLog(transport));
  return current;
}

export function getBridge(): Bridge {
  return current ?? installTransport(chooseTransport());
}

export * from "./schemas";
export { EVENTS, COMMANDS } from "./names";
export { parsePayload } from "./parse";
export { createBridge } from "./bridge";
export type { Bridge, TrayWordsRecord, SignInTexts } from "./bridge";
export type { Transport } from "./transport";
