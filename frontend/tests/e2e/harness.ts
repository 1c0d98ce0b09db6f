// Starts what the browser tests drive: the local service (mervik-devserver --test) and the
// client in its serve-only form, each in a private temporary home, and Debian's chromium through
// playwright-core with a fresh profile. Every wait is bounded; stop() ends every process started.

import { spawn, type ChildProcess } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { request } from "node:http";
import { tmpdir } from "node:os";
import { delimiter, join } from "node:path";
import { chromium, type BrowserContext, type Page } from "playwright-core";

export function requiredEnv(name: string): string {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set (the ctest registration passes it)`);
  return value;
}

export function artifactsDir(): string {
  const dir = process.env.MERVIK_E2E_ARTIFACTS ?? join(tmpdir(), "mervik-e2e-artifacts");
  mkdirSync(dir, { recursive: true });
  return dir;
}

export function chromiumPath(): string {
  const explicit = process.env.MERVIK_CHROMIUM;
  if (explicit) return explicit;
  for (const dir of (process.env.PATH ?? "").split(delimiter)) {
    for (const name of ["chromium", "chromium-browser"]) {
      const candidate = join(dir, name);
      if (dir && existsSync(candidate)) return candidate;
    }
  }
  throw new Error("chromium was not found on PATH; set MERVIK_CHROMIUM");
}

export interface Started {
  child: ChildProcess;
  line: string;
  output: () => string;
}

// Starts `command` and waits for the first standard-output line matching `ready`.
export function startProcess(
  command: string,
  args: string[],
  env: NodeJS.ProcessEnv,
  ready: RegExp,
  timeoutMs = 20000,
): Promise<Started> {
  return new Promise((resolve, reject) => {
    const child = spawn(command, args, { env, stdio: ["ignore", "pipe", "pipe"] });
    let out = "";
    let err = "";
    let buffered = "";
    const output = () => `stdout:\n${out}\nstderr:\n${err}`;
    const timer = setTimeout(() => {
      child.kill("SIGKILL");
      reject(new Error(`${command} printed no line matching ${ready} within ${timeoutMs} ms\n${output()}`));
    }, timeoutMs);
    child.stdout!.setEncoding("utf8");
    child.stderr!.setEncoding("utf8");
    child.stderr!.on("data", (chunk: string) => {
      err += chunk;
    });
    child.stdout!.on("data", (chunk: string) => {
      out += chunk;
      buffered += chunk;
      let newline: number;
      while ((newline = buffered.indexOf("\n")) >= 0) {
        const line = buffered.slice(0, newline);
        buffered = buffered.slice(newline + 1);
        if (ready.test(line)) {
          clearTimeout(timer);
          resolve({ child, line, output });
        }
      }
    });
    child.on("error", (e) => {
      clearTimeout(timer);
      reject(e);
    });
    child.on("exit", (code, signal) => {
      clearTimeout(timer);
      reject(new Error(`${command} ended (${code ?? signal}) before it was ready\n${output()}`));
    });
  });
}

// SIGTERM, then SIGKILL after `graceMs` (at once with 0); resolves with the exit code (null when
// killed).
export function stopProcess(child: ChildProcess, graceMs = 5000): Promise<number | null> {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve(child.exitCode);
  return new Promise((resolve) => {
    const timer = graceMs > 0 ? setTimeout(() => child.kill("SIGKILL"), graceMs) : undefined;
    child.once("exit", (code) => {
      clearTimeout(timer);
      resolve(code);
    });
    child.kill(graceMs > 0 ? "SIGTERM" : "SIGKILL");
  });
}

export interface Client {
  launchUrl: string;
  origin: string;
  // What the process wrote to its standard output and error so far.
  output(): string;
  stop(): Promise<number | null>;
  // Ends the process at once (SIGKILL), as a crash would.
  kill(): Promise<void>;
}

export interface Stack {
  devOrigin: string;
  home: string;
  // The client started with the stack.
  client: Client;
  launchUrl: string;
  origin: string;
  // Another client process of the same user (same folders), e.g. an account window.
  startClient(args?: string[]): Promise<Client>;
  // Stops the service; startService() brings it back on the same port (with its data when the
  // stack keeps data).
  stopService(): Promise<void>;
  startService(): Promise<void>;
  // Freezes the service's process (SIGSTOP) and lets it go on (SIGCONT): whatever it is doing
  // waits, a transfer to it among them, with no timing involved.
  pauseService(): void;
  resumeService(): void;
  // The folder the clients' file dialogs take their answers from (README: MERVIK_DIALOG_ANSWERS).
  dialogs: string;
  stop(): Promise<void>;
}

export interface StackOptions {
  // Keep the service's data in a folder, so it survives stopService() / startService().
  keepData?: boolean;
  // More environment for every client process.
  clientEnv?: Record<string, string>;
}

// The service and the client, in a private temporary home.
export async function startStack(options: StackOptions = {}): Promise<Stack> {
  const home = mkdtempSync(join(tmpdir(), "mervik-e2e-"));
  const dirs = ["config", "cache", "data", "runtime", "service"].map((d) => join(home, d));
  for (const d of dirs) mkdirSync(d, { recursive: true, mode: 0o700 });
  const [config, cache, data, runtime, service] = dirs as [string, string, string, string, string];
  const dialogs = join(home, "dialogs");
  mkdirSync(dialogs, { mode: 0o700 });
  const started: ChildProcess[] = [];
  const stop = async () => {
    // A paused service would only take its SIGTERM once let go.
    for (const c of started) if (c.exitCode === null && c.signalCode === null) c.kill("SIGCONT");
    await Promise.all(started.map((c) => stopProcess(c)));
    rmSync(home, { recursive: true, force: true });
  };
  const dataDir = join(home, "service-data");
  if (options.keepData) mkdirSync(dataDir, { recursive: true, mode: 0o700 });
  let devChild: ChildProcess | null = null;
  const runService = async (port: string) => {
    const args = ["--test", "--write-config", service, "--port", port];
    if (options.keepData) args.push("--data", dataDir);
    const dev = await startProcess(requiredEnv("MERVIK_DEVSERVER"), args, { PATH: process.env.PATH, HOME: home }, /^MERVIK_WEB_ORIGIN=/);
    started.push(dev.child);
    devChild = dev.child;
    return dev.line.slice("MERVIK_WEB_ORIGIN=".length).trim();
  };
  try {
    const devOrigin = await runService("0");
    const devPort = new URL(devOrigin).port;
    const stopService = async () => {
      if (devChild) await stopProcess(devChild);
      devChild = null;
    };
    const startService = async () => {
      await runService(devPort);
    };
    const pauseService = () => void devChild?.kill("SIGSTOP");
    const resumeService = () => void devChild?.kill("SIGCONT");
    const startClient = async (args: string[] = []): Promise<Client> => {
      const client = await startProcess(
        requiredEnv("MERVIK_EXECUTABLE"),
        ["--serve-only", ...args],
        {
          PATH: process.env.PATH,
          HOME: home,
          XDG_CONFIG_HOME: config,
          XDG_CACHE_HOME: cache,
          XDG_DATA_HOME: data,
          XDG_RUNTIME_DIR: runtime,
          MERVIK_WEB_ORIGIN: devOrigin,
          MERVIK_CONFIG: join(service, "mervik-client.json"),
          MERVIK_DIALOG_ANSWERS: dialogs,
          // Catalogue links on this host are relayed through the service's site.
          MERVIK_STICKER_CATALOG_HOST: "stickers.mervik.test",
          // No keyring and no display: the client keeps its key in its own file.
          DBUS_SESSION_BUS_ADDRESS: "unix:path=/nonexistent",
          DISPLAY: "",
          ...(process.env.ASAN_OPTIONS ? { ASAN_OPTIONS: process.env.ASAN_OPTIONS } : {}),
          ...(process.env.UBSAN_OPTIONS ? { UBSAN_OPTIONS: process.env.UBSAN_OPTIONS } : {}),
          ...options.clientEnv,
        },
        /^http:\/\/127\.0\.0\.1:\d+\/launch\?token=/,
      );
      started.push(client.child);
      const launchUrl = client.line.trim();
      const kill = async () => {
        await stopProcess(client.child, 0);
      };
      return { launchUrl, origin: new URL(launchUrl).origin, output: client.output, stop: () => stopProcess(client.child), kill };
    };
    const first = await startClient();
    return { devOrigin, home, client: first, launchUrl: first.launchUrl, origin: first.origin, startClient, stopService, startService, pauseService, resumeService, dialogs, stop };
  } catch (err) {
    await stop();
    throw err;
  }
}

// Chromium, headless, with a fresh profile folder of its own; `extraArgs` for the few tests
// that need more (fake media devices).
export async function launchBrowser(extraArgs: readonly string[] = []): Promise<{ context: BrowserContext; close: () => Promise<void> }> {
  const profile = mkdtempSync(join(tmpdir(), "mervik-e2e-profile-"));
  const args = [
    "--disable-gpu",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
  ];
  // Chromium refuses its sandbox to root (CI containers).
  if (process.getuid?.() === 0) args.push("--no-sandbox");
  args.push(...extraArgs);
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath(),
    headless: true,
    args,
    timeout: 30000,
    viewport: { width: 1200, height: 790 },
  });
  context.setDefaultTimeout(10000);
  return {
    context,
    close: async () => {
      await context.close().catch(() => undefined);
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

export interface RawResponse {
  status: number;
  headers: Record<string, string | string[] | undefined>;
  body: string;
}

// One HTTP request with exactly the headers given (Host included), as another local program
// would send it.
export function rawRequest(
  origin: string,
  path: string,
  headers: Record<string, string>,
  method = "GET",
): Promise<RawResponse> {
  const url = new URL(origin);
  return new Promise((resolve, reject) => {
    const req = request(
      { host: url.hostname, port: Number(url.port), path, method, headers, setHost: false, timeout: 5000 },
      (res) => {
        let body = "";
        res.setEncoding("utf8");
        res.on("data", (c: string) => (body += c));
        res.on("end", () => resolve({ status: res.statusCode ?? 0, headers: res.headers, body }));
      },
    );
    // An upgrade answered with 101 would mean the bridge let the request in.
    req.on("upgrade", (res, socket) => {
      socket.destroy();
      resolve({ status: res.statusCode ?? 101, headers: res.headers, body: "" });
    });
    req.on("timeout", () => req.destroy(new Error(`${method} ${path} timed out`)));
    req.on("error", reject);
    req.end();
  });
}

// JSON to the service's control API.
export async function control<T = unknown>(devOrigin: string, path: string, body?: unknown): Promise<T> {
  const res = await fetch(devOrigin + path, {
    method: body === undefined ? "GET" : "POST",
    headers: body === undefined ? {} : { "Content-Type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
    signal: AbortSignal.timeout(5000),
  });
  const text = await res.text();
  if (!res.ok) throw new Error(`${path}: ${res.status} ${text}`);
  return JSON.parse(text) as T;
}

// A page of a client, once it has started (bridge, storage and the account start done).
export async function openPage(context: BrowserContext, launchUrl: string): Promise<Page> {
  const page = await context.newPage();
  try {
    const answer = await page.goto(launchUrl);
    if (answer && !answer.ok()) throw new Error(`the launch address led to ${answer.url()} answering ${answer.status()}`);
    await page.waitForURL(new URL(launchUrl).origin + "/");
    await page.waitForSelector(".app-root[data-started]");
  } catch (err) {
    const body = await page.evaluate(() => document.body?.innerText.slice(0, 300) ?? "").catch(() => "");
    throw new Error(`opening ${launchUrl} failed at ${page.url()} (page text: ${JSON.stringify(body)}): ${String(err)}`);
  }
  return page;
}

// A screenshot into the artefacts folder; the page comes to the front first, since a background
// tab of headless chromium draws no frames.
export async function shot(page: Page, name: string): Promise<void> {
  await page.bringToFront();
  await page.screenshot({ path: join(artifactsDir(), name) });
}

// A bound method called from the page, as the page calls it.
export function bridgeCall<T = unknown>(page: Page, method: string, ...args: unknown[]): Promise<T> {
  return page.evaluate(
    ({ method, args }) =>
      (window as unknown as { mervikPage: { bridge: { call(m: string, ...a: unknown[]): Promise<unknown> } } }).mervikPage.bridge.call(method, ...args),
    { method, args },
  ) as Promise<T>;
}

export interface ServiceAccount {
  id: string;
  email: string;
  password: string;
  friendId: string;
}

// An account of the service with its chat user (so no nickname is asked for).
export async function createAccount(devOrigin: string, email: string, name: string): Promise<ServiceAccount> {
  const password = `pw-${email}`.slice(0, 60);
  const made = await control<{ id: string; friendId: string }>(devOrigin, "/control/accounts", { email, password, name });
  return { id: made.id, email, password, friendId: made.friendId };
}

// Waits until the page is past the sign-in panel on a live connection; a notice shown meanwhile
// is the failure message.
export async function waitOnline(page: Page, timeout = 20000): Promise<void> {
  try {
    await page.waitForFunction(
      () => !document.querySelector("#auth-panel") && document.querySelector("#network-state")?.textContent === "В сети",
      undefined,
      { timeout },
    );
  } catch (err) {
    const notice = (await page.isHidden("#notice")) ? "" : await page.textContent("#notice");
    const status = await page.textContent("#login-status").catch(() => "");
    throw new Error(`the page did not go online (notice: ${notice}; status: ${status}): ${String(err)}`);
  }
}

// Signs in through the e-mail dialog, opened from the sign-in panel or from the account switcher
// ("Добавить аккаунт"), and waits until the account is online.
export async function signInByEmail(page: Page, account: ServiceAccount): Promise<void> {
  // A saved account may still be connecting (the panel's buttons wait, then the panel goes):
  // wait until the panel takes a sign-in or is gone.
  await page.waitForSelector(".app-root[data-started]", { timeout: 20000 });
  await page.waitForFunction(
    () => {
      if (!document.querySelector("#auth-panel")) return true;
      const button = [...document.querySelectorAll<HTMLButtonElement>("#auth-form button")].find((b) => b.textContent?.includes("Войти по почте"));
      return button !== undefined && !button.disabled;
    },
    undefined,
    { timeout: 20000 },
  );
  if (await page.$("#auth-panel")) {
    await page.click("#auth-form >> text=Войти по почте");
  } else {
    await openSwitcher(page);
    await page.click("#account-switcher >> text=Добавить аккаунт");
  }
  await page.waitForSelector("#email-dialog[role=dialog] >> text=Вход по почте");
  await page.fill("#email-address", account.email);
  await page.fill("#email-password", account.password);
  await page.click("#email-submit");
  await page.waitForSelector("#email-dialog", { state: "detached", timeout: 15000 });
  await waitOnline(page);
}

export async function openSwitcher(page: Page): Promise<void> {
  if (!(await page.$("#account-switcher"))) await page.click("#self-profile");
  await page.waitForSelector("#account-switcher");
}

export interface AccountRowView {
  id: string;
  name: string;
  status: string;
  disabled: boolean;
  canOpenWindow: boolean;
}

// The account rows of the switcher (or of the panel with "#saved-accounts").
export function accountRows(page: Page, list = "#account-switcher"): Promise<AccountRowView[]> {
  return page.$$eval(`${list} li.account-row`, (rows) =>
    rows.map((row) => ({
      id: row.getAttribute("data-id") ?? "",
      name: row.querySelector(".account-name")?.textContent ?? "",
      status: row.querySelector(".account-status")?.textContent ?? "",
      disabled: row.querySelector<HTMLButtonElement>(".account-choose")?.disabled ?? false,
      canOpenWindow: [...row.querySelectorAll("button")].some((b) => b.textContent?.trim() === "Открыть в новом окне"),
    })),
  );
}

// The visible notice text, or "" when the notice area is hidden.
export async function noticeText(page: Page): Promise<string> {
  return (await page.isHidden("#notice")) ? "" : ((await page.textContent("#notice")) ?? "").trim();
}
