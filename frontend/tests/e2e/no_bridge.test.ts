// The built page served where no backend answers: it still renders and sends the user to the
// desktop application.

import { readFile } from "node:fs/promises";
import { createServer, type Server } from "node:http";
import { extname, join, normalize } from "node:path";
import type { AddressInfo } from "node:net";
import { afterAll, beforeAll, expect, it } from "vitest";
import { artifactsDir, launchBrowser, requiredEnv } from "./harness";

const kTypes: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
};

let server: Server;
let origin = "";
let browser: Awaited<ReturnType<typeof launchBrowser>>;

beforeAll(async () => {
  const root = requiredEnv("MERVIK_PAGE_DIST");
  // Static files only: "/bridge" is a 404, so the page's socket is refused.
  server = createServer(async (req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url ?? "/", "http://x").pathname)).replace(/^(\.\.[/\\])+/, "");
    const file = join(root, path === "/" ? "index.html" : path);
    try {
      const body = await readFile(file);
      res.writeHead(200, { "Content-Type": kTypes[extname(file)] ?? "application/octet-stream" });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  origin = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
  browser = await launchBrowser();
});

afterAll(async () => {
  await browser?.close();
  server?.closeAllConnections();
  await new Promise((resolve) => server?.close(resolve));
});

it("renders and says to open the desktop application when the bridge is refused", async () => {
  const page = await browser.context.newPage();
  await page.goto(origin + "/");
  await page.waitForSelector(".app-root[data-started]");
  expect(await page.textContent("#network-state")).toBe("Нет связи");
  expect(await page.textContent("#notice")).toBe("Откройте Mervik в настольном приложении");
  expect(await page.textContent("#auth-heading")).toBe("Вход в приложение");
  expect(await page.evaluate(() => getComputedStyle(document.body).backgroundColor)).toBe("rgb(18, 20, 24)");
  await page.screenshot({ path: join(artifactsDir(), "page-without-bridge.png") });
});
