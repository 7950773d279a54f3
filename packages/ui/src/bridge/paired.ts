// The paired id of a device key, and the paired entry it names.

export function pairedIdOfKey(key: string): string {
  return "forget:" + key;
}

/** The paired entry of a device key; the state's own record type (demo states included). */
export function pairedByKey<P extends { id: string }>(state: { paired: readonly P[] }, key: string): P | undefined {
  const id = pairedIdOfKey(key);
  return state.paired.find((p) => p.id === id);
}
