// Every catalog under catalogs/ is part of the page; none is ever fetched.
import { APP_LOCALES, type AppLocale } from "./locales";

export type Catalog = { [key: string]: string | Catalog };

const files = import.meta.glob<Catalog>("./catalogs/*.json", { eager: true, import: "default" });

export const CATALOGS: Partial<Record<AppLocale, Catalog>> = {};
for (const [path, catalog] of Object.entries(files)) {
  const tag = path.replace(/^.*\//, "").replace(/\.json$/, "");
  if ((APP_LOCALES as readonly string[]).includes(tag)) CATALOGS[tag as AppLocale] = catalog;
}

export const SUPPORTED_LOCALES: readonly AppLocale[] = APP_LOCALES.filter((tag) => CATALOGS[tag] !== undefined);

export const NAMESPACE = "translation";

export const resources = Object.fromEntries(
  Object.entries(CATALOGS).map(([tag, catalog]) => [tag, { [NAMESPACE]: catalog }]),
);

/** Every key of a catalog, in its order, as dotted paths. */
export function catalogKeys(catalog: Catalog, prefix = ""): string[] {
  return Object.entries(catalog).flatMap(([name, value]) =>
    typeof value === "string" ? [prefix + name] : catalogKeys(value, prefix + name + "."),
  );
}

export function lookupLeaf(catalog: Catalog | undefined, key: string): string | undefined {
  let node: string | Catalog | undefined = catalog;
  for (const part of key.split(".")) {
    if (node === undefined || typeof node === "string") return undefined;
    node = node[part];
  }
  return typeof node === "string" ? node : undefined;
}

export function placeholders(text: string): string[] {
  return [...text.matchAll(/\{\{\s*([^}]+?)\s*\}\}/g)].map((m) => m[1]!).sort();
}
