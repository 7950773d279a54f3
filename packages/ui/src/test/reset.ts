import { useEngineStore, INITIAL_ENGINE } from "../stores/engine";
import { useViewStore, INITIAL_VIEW } from "../stores/view";

export function resetStores(): void {
  useEngineStore.setState({ ...INITIAL_ENGINE }, true);
  useViewStore.setState({ ...INITIAL_VIEW }, true);
}

/** Lets every settled promise run its handlers. */
export async function settle(rounds = 10): Promise<void> {
  for (let i = 0; i < rounds; i++) await Promise.resolve();
}

export function deferred<T>() {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}
