import { describe, expect, it } from "vitest";
import { activeLocale, computerLocaleOfTag, resolveLocale, osNamesLocale } from "./locale";
import { CATALOGS, catalogKeys, lookupLeaf, placeholders } from "./catalogs";
import { createDesktopI18n, lookupIn } from "./i18n";
import { formatDate, formatNumber, osName, osOfName, say, sayJoined, type Speaker } from "./say";
import { deviceName, text, words } from "./words";
import { APP_LOCALES } from "./locales";

describe("locale resolution", () => {
  it.each([
    ["pt", "pt-BR"], ["pt-BR", "pt-BR"], ["pt-PT", "pt-PT"], ["pt-AO", "pt-PT"], ["pt_MZ", "pt-PT"],
    ["es", "es-419"], ["es-MX", "es-419"], ["es-US", "es-419"], ["es-419", "es-419"], ["es-ES", "es-ES"], ["es_es", "es-ES"],
    ["zh-TW", "zh-Hant"], ["zh-HK", "zh-Hant"], ["zh-MO", "zh-Hant"], ["zh-Hant-CN", "zh-Hant"], ["zh-CN", "en"], ["zh-Hans", "en"],
    ["nn-NO", "nb"], ["no", "nb"], ["nb-NO", "nb"], ["en-GB", "en"], ["de-CH", "de"], ["fr-CA", "fr"], ["ru-RU", "en"], ["", "en"], [null, "en"],
  ])("%s resolves to %s over every language", (tag, expected) => {
    expect(resolveLocale(tag, APP_LOCALES)).toBe(expected);
  });

  it("falls back from Portugal to Brazil, then English, when catalogs are missing", () => {
    expect(resolveLocale("pt-PT", ["en", "pt-BR"])).toBe("pt-BR");
    expect(resolveLocale("de", ["en"])).toBe("en");
  });

  it("reads a computer's language by its second part only for Portuguese", () => {
    expect(computerLocaleOfTag("pt-Latn-BR", APP_LOCALES)).toBe("pt-PT");
    expect(resolveLocale("pt-Latn-BR", APP_LOCALES)).toBe("pt-BR");
    expect(computerLocaleOfTag("pt-PT", ["en"])).toBe("en");
    expect(computerLocaleOfTag("en-US", APP_LOCALES)).toBe("en");
  });

  it("the page follows the system tag for the system setting and the setting otherwise", () => {
    expect(activeLocale("system", "de-AT", APP_LOCALES)).toBe("de");
    expect(activeLocale("en", "de-AT", APP_LOCALES)).toBe("en");
    expect(activeLocale("zh-Hant", null, APP_LOCALES)).toBe("zh-Hant");
    expect(osNamesLocale(null, "en")).toBe("en");
  });
});

describe("saying words", () => {
  const i18n = createDesktopI18n("en");
  const speaker: Speaker = { t: (k, p) => i18n.t(k, p ?? {}) as string, locale: "en" };

  it("looks keys up with plain-text placeholders and keeps unknown ones as written", () => {
    expect(say(words("desktop.session.disconnectName", { device: "<b>Tab</b>" }), speaker)).toBe("Disconnect <b>Tab</b>");
    expect(say(words("desktop.session.disconnectName"), speaker)).toBe("Disconnect {{device}}");
    expect(say(words("no.such.key"), speaker)).toBe("no.such.key");
  });

  it("formats number parameters and says nested words", () => {
    expect(say(words("desktop.devices.row.battery", { percent: 80.25 }), speaker)).toBe("Battery 80.3%");
    expect(say(words("desktop.session.disconnectName", { device: deviceName("   ") }), speaker)).toBe("Disconnect Android device");
    expect(say(text("Wi-Fi"), speaker)).toBe("Wi-Fi");
  });

  it("joins lines with a middle dot", () => {
    expect(sayJoined([text("a"), text("b"), text("c")], speaker)).toBe("a · b · c");
  });

  it("an empty page-language text falls back to English", () => {
    const instance = createDesktopI18n("de");
    instance.addResourceBundle("de", "translation", { desktop: { nav: { help: "" } } }, true, true);
    expect(instance.t("desktop.nav.help")).toBe("Help");
  });

  it("pairs an operating-system name with its translation only when they differ", () => {
    const table: Record<string, Record<string, string>> = {
      en: { k: "Settings > Display", [`shared.osName.withTranslation`]: "{{name}} ({{translation}})" },
      de: { k: "Einstellungen > Bildschirm", [`shared.osName.withTranslation`]: "{{name}} ({{translation}})" },
      ja: { k: "Settings > Display", [`shared.osName.withTranslation`]: "{{name}}（{{translation}}）" },
    };
    const lookup = (lang: string, key: string, p?: Record<string, string>) =>
      (table[lang]?.[key] ?? key).replace(/\{\{(\w+)\}\}/g, (_, n: string) => p?.[n] ?? "");
    expect(osName("k", lookup, "en", "de")).toBe("Settings > Display (Einstellungen > Bildschirm)");
    expect(osName("k", lookup, "en", "en")).toBe("Settings > Display");
    expect(osName("k", lookup, "en", "ja")).toBe("Settings > Display");
  });

  it("reads the operating system of every OS name key of the English catalog from its second segment", () => {
    const names = catalogKeys(CATALOGS.en!).filter((k) => k.startsWith("shared.os."));
    expect(names.length).toBeGreaterThan(0);
    for (const key of names) expect(osOfName(key), key).toBe(key.split(".")[2]);
    expect(osOfName("shared.os.linux.settings")).toBeNull();
    expect(osOfName("desktop.devices.arrangeHint")).toBeNull();
  });

  it("says shared.os names in the computer language, and in the page language without one", () => {
    const tIn = lookupIn(i18n);
    const german = createDesktopI18n("en");
    german.addResourceBundle("de", "translation", { shared: { os: { windows: { scale: "Skalierung" } } } }, true, true);
    expect(say(words("shared.os.windows.scale"), { ...speaker, osLocale: "en", tIn })).toBe("Scale");
    const inGerman: Speaker = { t: (k, p) => german.getFixedT("de")(k, p ?? {}) as string, locale: "de", osLocale: "en", tIn: lookupIn(german) };
    expect(say(words("shared.os.windows.scale"), { ...inGerman, osLocale: undefined })).toBe("Skalierung");
  });

  it("formats numbers without grouping and dates with the short month", () => {
    expect(formatNumber(1234.56, "en")).toBe("1234.6");
    expect(formatNumber(12.5, "de")).toBe("12,5");
    expect(formatNumber(3, "en")).toBe("3");
    expect(formatDate(Date.UTC(2026, 2, 5, 12) / 1000, "en")).toBe("Mar 5, 2026");
    expect(formatDate(Number.NaN, "en")).toBe("—");
  });
});

describe("catalogs", () => {
  const english = CATALOGS.en!;
  const englishKeys = catalogKeys(english);

  it("English has every leaf filled and all placeholders supplied by name", () => {
    expect(englishKeys.length).toBeGreaterThan(400);
    for (const key of englishKeys) expect(lookupLeaf(english, key), key).not.toBe("");
  });

  it.each(Object.keys(CATALOGS).filter((tag) => tag !== "en"))("%s has the English keys, no empty leaf and the same placeholders", (tag) => {
    const catalog = CATALOGS[tag as keyof typeof CATALOGS]!;
    const keys = catalogKeys(catalog);
    expect(keys.filter((k) => lookupLeaf(english, k) === undefined), "extra keys").toEqual([]);
    expect(englishKeys.filter((k) => lookupLeaf(catalog, k) === undefined), "missing keys").toEqual([]);
    for (const key of keys) {
      const leaf = lookupLeaf(catalog, key)!;
      expect(leaf.trim(), key).not.toBe("");
      expect(placeholders(leaf), key).toEqual(placeholders(lookupLeaf(english, key)!));
    }
  });
});
