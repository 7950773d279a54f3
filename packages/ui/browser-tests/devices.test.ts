import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, Page } from "playwright-core";
import { DEMO_NAMES } from "../src/demo/states";
import { artifact, launch, serveDist, type StaticServer } from "./harness";

let server: StaticServer;
let browser: Browser;

beforeAll(async () => {
  server = await serveDist();
  browser = await launch();
});

afterAll(async () => {
  await browser?.close();
  await server?.close();
});

async function open(query: string, scheme: "light" | "dark" = "light"): Promise<{ page: Page; errors: string[] }> {
  const page = await browser.newPage({ viewport: { width: 1100, height: 760 }, colorScheme: scheme });
  const errors: string[] = [];
  page.on("pageerror", (e) => errors.push(e.message));
  await page.goto(server.url + query);
  await page.getByRole("heading", { level: 1, name: "Devices" }).waitFor();
  return { page, errors };
}

describe("every demo state", () => {
  it.each(DEMO_NAMES)("%s draws in both schemes", async (name) => {
    for (const scheme of ["light", "dark"] as const) {
      const { page, errors } = await open(`?demo=${name}`, scheme);
      await page.getByRole("progressbar", { name: "KIVO is starting" }).waitFor({ state: "detached" });
      expect(await page.getByRole("heading", { level: 1 }).count()).toBe(1);
      await page.screenshot({ path: artifact(`devices-${name}-${scheme}.png`), fullPage: true });
      expect(errors).toEqual([]);
      await page.close();
    }
  });
});
