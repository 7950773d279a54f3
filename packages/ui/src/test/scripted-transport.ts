// A transport whose answers the test sets per command, and whose events the test emits.
import type { Args, Transport } from "../bridge/transport";

export type Answer = unknown | ((args: Args | undefined) => unknown);

export interface ScriptedTransport extends Transport {
  calls: { command: string; args?: Args }[];
  answers: Map<string, Answer>;
  failures: Map<string, unknown>;
  emit(event: string, payload?: unknown): void;
  listeners(event: string): number;
}

export function scriptedTransport(answers: Record<string, Answer> = {}): ScriptedTransport {
  const handlers = new Map<string, Set<(payload: unknown) => void>>();
  const t: ScriptedTransport = {
    calls: [],
    answers: new Map(Object.entries(answers)),
    failures: new Map(),
    invoke(command, args) {
      t.calls.push(args === undefined ? { command } : { command, args });
      if (t.failures.has(command)) return Promise.reject(t.failures.get(command));
      const answer = t.answers.get(command);
      return Promise.resolve(typeof answer === "function" ? (answer as (a?: Args) => unknown)(args) : answer);
    },
    listen(event, handler) {
      let set = handlers.get(event);
      if (!set) handlers.set(event, (set = new Set()));
      set.add(handler);
      return Promise.resolve(() => set.delete(handler));
    },
    emit(event, payload) {
      for (const h of [...(handlers.get(event) ?? [])]) h(payload);
    },
    listeners: (event) => handlers.get(event)?.size ?? 0,
  };
  return t;
}
