// The page in the browser host, driven in Debian's chromium: it renders, receives the method
// list, makes bound calls and receives events of the service; and the loopback server lets in
// only the browser that opened the launch address.

import { join } from "node:path";
import type { BrowserContext, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { artifactsDir, launchBrowser, rawRequest, startStack, type Stack } from "./harness";

interface PageHandle {
  bridge: { methods: Set<string>; call(method: string, ...args: unknown[]): Promise<unknown> };
}

let stack: Stack;
let browser: { context: BrowserContext; close: () => Promise<void> };
let page: Page;
let cookie = "";

async function shot(name: string) {
  await page.screenshot({ path: join(artifactsDir(), `${name}.png`) });
}

beforeAll(async () => {
  stack = await startStack();
  browser = await launchBrowser();
  page = await browser.context.newPage();
  await page.goto(stack.launchUrl);
  await page.waitForURL(`${stack.origin}/`);
  await page.waitForSelector(".app-root[data-started]");
  const cookies = await browser.context.cookies(stack.origin);
  const session = cookies.find((c) => c.name === `mervik_session_${new URL(stack.origin).port}`);
  if (!session) throw new Error("the launch address set no session cookie");
  cookie = `${session.name}=${session.value}`;
});

afterAll(async () => {
  await browser?.close();
  await stack?.stop();
});

describe("the page in the browser host", () => {
  it("renders dark and Russian with the sign-in panel", async () => {
    expect(await page.evaluate(() => document.documentElement.lang)).toBe("ru");
    expect(await page.evaluate(() => getComputedStyle(document.body).backgroundColor)).toBe("rgb(18, 20, 24)");
    expect(await page.textContent("#auth-heading")).toBe("Вход в приложение");
    // The bridge is there, so the page does not send the user to the desktop app.
    expect(await page.isHidden("#notice")).toBe(true);
    // A browser tab has its own frame: no window bar of the page's own.
    expect(await page.evaluate(() => document.body.classList.contains("frameless"))).toBe(false);
    await shot("page-started");
  });

  it("received the method list for probing", async () => {
    const methods = await page.evaluate(() => [...(window as unknown as { mervikPage: PageHandle }).mervikPage.bridge.methods]);
    for (const name of ["Accounts", "Connect", "EmailLogin", "runtime.Quit", "runtime.OpenURL", "runtime.WindowIsMaximised"]) {
      expect(methods).toContain(name);
    }
  });

  it.each([
    { name: "Accounts resolves with the saved accounts", method: "Accounts", args: [], resolves: [] as unknown },
    { name: "a call with wrong arguments rejects with the backend's text", method: "Connect", args: [1], rejects: /./ },
    { name: "an unknown method rejects", method: "NoSuchMethod", args: [], rejects: /NoSuchMethod/ },
    { name: "a runtime call resolves", method: "runtime.WindowIsMaximised", args: [], resolves: false as unknown },
  ])("$name", async ({ method, args, resolves, rejects }) => {
    const outcome = await page.evaluate(
      async ({ method, args }) => {
        try {
          const result = await (window as unknown as { mervikPage: PageHandle }).mervikPage.bridge.call(method, ...args);
          return { result };
        } catch (error) {
          return { error, type: typeof error };
        }
      },
      { method, args },
    );
    if (rejects) {
      expect(outcome).toMatchObject({ type: "string" });
      expect((outcome as { error: string }).error).toMatch(rejects);
    } else {
      expect(outcome).toEqual({ result: resolves });
    }
  });
});

describe("the loopback server", () => {
  const hostOf = () => new URL(stack.origin).host;

  it.each([
    { name: "the page with the cookie", path: "/", headers: () => ({ Host: hostOf(), Cookie: cookie }), status: 200 },
    { name: "the page without the cookie", path: "/", headers: () => ({ Host: hostOf() }), status: 403 },
    { name: "a wrong cookie", path: "/", headers: () => ({ Host: hostOf(), Cookie: `mervik_session_${new URL(stack.origin).port}=guess` }), status: 403 },
    { name: "another Host", path: "/", headers: () => ({ Host: "evil.example", Cookie: cookie }), status: 421 },
    { name: "localhost as Host", path: "/", headers: () => ({ Host: `localhost:${new URL(stack.origin).port}`, Cookie: cookie }), status: 421 },
    { name: "the launch token again", path: () => new URL(stack.launchUrl).pathname + new URL(stack.launchUrl).search, headers: () => ({ Host: hostOf() }), status: 403 },
  ])("answers $name with $status", async ({ path, headers, status }) => {
    const res = await rawRequest(stack.origin, typeof path === "function" ? path() : path, headers());
    expect(res.status).toBe(status);
  });

  const upgrade = (extra: Record<string, string>) => ({
    Connection: "Upgrade",
    Upgrade: "websocket",
    "Sec-WebSocket-Version": "13",
    "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ==",
    ...extra,
  });

  it.each([
    { name: "with the cookie from the page's origin", headers: () => upgrade({ Host: hostOf(), Cookie: cookie, Origin: stack.origin }), status: 101 },
    { name: "without the cookie", headers: () => upgrade({ Host: hostOf(), Origin: stack.origin }), status: 403 },
    { name: "from another origin", headers: () => upgrade({ Host: hostOf(), Cookie: cookie, Origin: "http://evil.example" }), status: 403 },
    { name: "with another Host", headers: () => upgrade({ Host: "evil.example", Cookie: cookie }), status: 421 },
  ])("opens the bridge socket $name: $status", async ({ headers, status }) => {
    const res = await rawRequest(stack.origin, "/bridge", headers());
    expect(res.status).toBe(status);
  });

  it("serves the built page's files with their content types", async () => {
    const index = await rawRequest(stack.origin, "/", { Host: hostOf(), Cookie: cookie });
    expect(index.headers["content-type"]).toBe("text/html; charset=utf-8");
    const files = [...index.body.matchAll(/(?:src|href)="(\/[^"]+)"/g)].map((m) => m[1]!);
    const expected: Record<string, string> = {
      ".js": "text/javascript; charset=utf-8",
      ".css": "text/css; charset=utf-8",
      ".svg": "image/svg+xml",
    };
    const seen = new Set<string>();
    for (const file of files) {
      const ext = file.slice(file.lastIndexOf("."));
      const res = await rawRequest(stack.origin, file, { Host: hostOf(), Cookie: cookie });
      expect(res.status, file).toBe(200);
      expect(res.headers["content-type"], file).toBe(expected[ext]);
      seen.add(ext);
    }
    expect([...seen].sort()).toEqual([".css", ".js", ".svg"]);
  });
});
