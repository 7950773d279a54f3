import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { servedBrowser } from "./harness";

const live = servedBrowser();

async function open(query: string, scheme: "light" | "dark" = "light"): Promise<Page> {
  const page = await live.browser.newPage({ viewport: { width: 800, height: 600 }, colorScheme: scheme });
  await page.goto(live.server.url + query);
  await page.getByRole("tablist").waitFor();
  return page;
}

// How many lines the first occurrence of `text` (spaces matching no-break ones too) takes.
function linesOf(page: Page, text: string, scope = "body"): Promise<number> {
  return page.evaluate(([wanted, within]) => {
    const pattern = new RegExp(wanted.replace(/[.*+?^${}()|[\]\\]/g, "\\$&").replace(/ /g, "[ \u00a0]"));
    for (const node of document.querySelectorAll(within + ", " + within + " *")) {
      const element = node as HTMLElement;
      const found = pattern.exec(element.textContent ?? "");
      if (!found || [...element.children].some((c) => pattern.test(c.textContent ?? ""))) continue;
      element.scrollIntoView({ block: "center" });
      // The rectangles of each character of the match, by line.
      const tops = new Set<number>();
      const texts = document.createTreeWalker(element, NodeFilter.SHOW_TEXT);
      let offset = 0;
      for (let t = texts.nextNode(); t; t = texts.nextNode()) {
        const length = t.textContent!.length;
        for (let i = Math.max(found.index - offset, 0); i < Math.min(found.index + found[0].length - offset, length); ++i) {
          const range = document.createRange();
          range.setStart(t, i);
          range.setEnd(t, i + 1);
          for (const rect of range.getClientRects()) if (rect.width > 0) tops.add(Math.round(rect.top));
        }
        offset += length;
      }
      return tops.size;
    }
    return -1;
  }, [text, scope] as const);
}

describe("navigation rail", () => {
  it("paints the selected member in the secondary container colour of each scheme", async () => {
    for (const [scheme, colour] of [["light", "rgb(209, 229, 244)"], ["dark", "rgb(54, 73, 84)"]] as const) {
      const page = await open("?demo=devices&lang=en", scheme);
      const background = (id: string) => page.locator("#" + id).evaluate((e) => getComputedStyle(e).backgroundColor);
      expect(await background("nav-devices")).toBe(colour);
      expect(await background("nav-settings")).toBe("rgba(0, 0, 0, 0)");
      await page.locator("#nav-settings").click();
      expect(await background("nav-settings")).toBe(colour);
      expect(await background("nav-devices")).toBe("rgba(0, 0, 0, 0)");
      await page.close();
    }
  });
});

describe("line breaks at the smallest window", () => {
  it("keeps values with their labels and units, names whole, and Japanese words whole", async () => {
    const cases: [query: string, tab: string | null, text: string, scope?: string][] = [
      ["?demo=devices&lang=en", null, "Battery 35%"],
      ["?demo=devices&lang=ja", null, "バッテリー 80%"],
      ["?demo=devices&lang=ja", null, "バッテリー 35%"],
      ["?demo=streaming&lang=en", null, "4.5 ms"],
      ["?demo=devices&lang=en", "settings", "Quelmark's tablet", "h3"],
      ["?demo=devices&lang=ja", "settings", "Quelmark's tablet", "h3"],
    ];
    for (const [query, tab, text, scope] of cases) {
      const page = await open(query);
      if (tab) await page.locator("#nav-" + tab).click();
      expect(await linesOf(page, text, scope), `${query} ${tab ?? ""} ${text}`).toBe(1);
      await page.close();
    }
  });
});
