// No secret is ever written where it could be read: after a sign-in by e-mail, setting a PIN,
// unlocking with it after a restart and a turn on air, neither the password, the PIN nor any
// token the service issued appears in any file the client left (logs, journals, page storage,
// caches, the history) or in anything it printed.

import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, expect, it } from "vitest";
import { control, createAccount, launchBrowser, openPage, openSwitcher, signInByEmail, startStack, waitOnline, type Client, type Stack } from "./harness";

let stack: Stack;
let browser: Awaited<ReturnType<typeof launchBrowser>>;

beforeAll(async () => {
  stack = await startStack();
  browser = await launchBrowser(["--use-fake-device-for-media-stream", "--use-fake-ui-for-media-stream"]);
});

afterAll(async () => {
  await browser?.close();
  await stack?.stop();
});

// Every regular file under `folder`, with its path.
function filesUnder(folder: string): string[] {
  const out: string[] = [];
  for (const name of readdirSync(folder)) {
    const path = join(folder, name);
    const info = statSync(path, { throwIfNoEntry: false });
    if (!info) continue;
    if (info.isDirectory()) out.push(...filesUnder(path));
    else if (info.isFile()) out.push(path);
  }
  return out;
}

// The forms a secret could be written in: as it is, and Base64 (standard and URL-safe).
function forms(secret: string): string[] {
  const base64 = Buffer.from(secret).toString("base64").replace(/=+$/, "");
  return [secret, base64, base64.replace(/\+/g, "-").replace(/\//g, "_")];
}

async function submitPin(page: Page, fields: { current?: string; next?: string; repeat?: string }): Promise<void> {
  if (fields.current !== undefined) await page.fill("#pin-current", fields.current);
  if (fields.next !== undefined) await page.fill("#pin-new", fields.next);
  if (fields.repeat !== undefined) await page.fill("#pin-repeat", fields.repeat);
  await page.click("#pin-submit");
}

it("leaves no password, PIN or token in any file or output", async () => {
  const pin = "80417326";
  const account = await createAccount(stack.devOrigin, `secrets-${Date.now()}@mervik.local`, "Тайный");
  await control(stack.devOrigin, "/control/commands", { account: account.email, command: { type: "create", name: "Эфирный", targets: [], browse: false } });
  const outputs: string[] = [];

  let client: Client = stack.client;
  let page = await openPage(browser.context, client.launchUrl);
  await signInByEmail(page, account);

  await openSwitcher(page);
  await page.click("#account-switcher >> text=Задать PIN-код");
  await page.waitForSelector("#pin-dialog");
  await submitPin(page, { next: pin, repeat: pin });
  await page.waitForSelector("#pin-dialog", { state: "detached", timeout: 15000 });

  // A restart: the account opens with the PIN only.
  await page.close();
  expect(await client.stop()).toBe(0);
  outputs.push(client.output());
  client = await stack.startClient();
  page = await openPage(browser.context, client.launchUrl);
  await page.waitForSelector("#pin-dialog");
  await submitPin(page, { current: pin });
  await page.waitForSelector("#pin-dialog", { state: "detached", timeout: 15000 });
  await waitOnline(page);

  // A turn on air writes the voice journals.
  await browser.context.grantPermissions(["microphone"], { origin: client.origin });
  await page.click("#rooms .channel-name >> text=Эфирный");
  await page.click("#voice-action >> text=Войти в эфир");
  await page.waitForSelector("#voice-card[data-on-air] .voice-title >> text=Вы в эфире", { timeout: 15000 });
  await page.click("#voice-action");
  await page.waitForSelector("#voice-action >> text=Войти в эфир");

  await page.close();
  expect(await client.stop()).toBe(0);
  outputs.push(client.output());

  const { tokens } = await control<{ tokens: string[] }>(stack.devOrigin, "/control/issued-tokens");
  expect(tokens.length).toBeGreaterThanOrEqual(2); // the sign-in token and the access token of the unlock
  const secrets = new Map<string, string>([
    ["the password", account.password],
    ["the PIN", pin],
    ...tokens.map((t, i) => [`token ${i + 1}`, t] as [string, string]),
  ]);

  const files = ["config", "cache", "data", "runtime"].flatMap((d) => filesUnder(join(stack.home, d)));
  expect(files.length).toBeGreaterThan(3);
  const places: [string, Buffer][] = [
    ...files.map((f) => [f, readFileSync(f)] as [string, Buffer]),
    ...outputs.map((o, i) => [`output of client run ${i + 1}`, Buffer.from(o)] as [string, Buffer]),
  ];
  const found: string[] = [];
  for (const [where, bytes] of places) {
    for (const [name, secret] of secrets) {
      for (const form of forms(secret)) {
        if (bytes.includes(form)) found.push(`${name} in ${where.replace(stack.home, "~")}`);
      }
    }
  }
  expect(found).toEqual([]);
  // The scan reads what it should: the page's storage keeps its keys in the clear.
  expect(places.some(([where, bytes]) => where.endsWith(".json") && bytes.includes("mervik."))).toBe(true);
});
