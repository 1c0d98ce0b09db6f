// The desktop window driven from a browser test: a private Xvfb display, a PulseAudio daemon per
// window (a null sink whose monitor the test records, and a sine source as the microphone), the
// client's GTK window started with the stack's folders, and clicks through xdotool. Every wait
// is bounded and every process started here ends with stop().

import { spawn, spawnSync, type ChildProcess } from "node:child_process";
import { existsSync, mkdirSync } from "node:fs";
import { delimiter, join } from "node:path";
import { requiredEnv, stopProcess } from "./harness";

// Whether every program is on PATH (the desktop tests skip without them, as the C++ ones do
// without Xvfb).
export function installed(...programs: string[]): boolean {
  const dirs = (process.env.PATH ?? "").split(delimiter).filter((d) => d !== "");
  return programs.every((p) => dirs.some((d) => existsSync(join(d, p))));
}

async function until<T>(what: string, timeoutMs: number, probe: () => T | undefined | Promise<T | undefined>): Promise<T> {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const got = await probe();
    if (got !== undefined) return got;
    if (Date.now() > deadline) throw new Error(`${what} within ${timeoutMs} ms`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

export interface Display {
  display: string;
  stop(): Promise<void>;
}

// Xvfb on a display number it picks itself (no collision with parallel tests). With `fbdir` it
// keeps its screen as an XWD file there (for looking at a failing run).
export function startXvfb(fbdir?: string): Promise<Display> {
  return new Promise((resolve, reject) => {
    const extra = fbdir ? ["-fbdir", fbdir] : [];
    const child = spawn("Xvfb", ["-displayfd", "1", "-screen", "0", "2600x900x24", "-nolisten", "tcp", "-noreset", ...extra], { stdio: ["ignore", "pipe", "pipe"] });
    let out = "";
    const timer = setTimeout(() => {
      child.kill("SIGKILL");
      reject(new Error("Xvfb reported no display"));
    }, 15000);
    child.stdout!.setEncoding("utf8");
    child.stdout!.on("data", (c: string) => {
      out += c;
      const line = out.split("\n")[0]!;
      if (out.includes("\n") && /^\d+$/.test(line.trim())) {
        clearTimeout(timer);
        resolve({ display: ":" + line.trim(), stop: () => stopProcess(child).then(() => undefined) });
      }
    });
    child.on("error", (e) => {
      clearTimeout(timer);
      reject(e);
    });
  });
}

export interface Pulse {
  server: string;
  // Records `seconds` of what the null sink plays: mono 16-bit samples at 48 kHz.
  record(seconds: number): Promise<Int16Array>;
  stop(): Promise<void>;
}

function pactl(server: string, ...args: string[]): void {
  const r = spawnSync("pactl", ["-s", server, ...args], { encoding: "utf8", timeout: 10000 });
  if (r.status !== 0) throw new Error(`pactl ${args.join(" ")}: ${r.stderr || r.error}`);
}

// A PulseAudio daemon of its own in `folder`: a null sink as the output and a sine source of
// `frequency` Hz as the default input.
export async function startPulse(folder: string, frequency: number): Promise<Pulse> {
  mkdirSync(folder, { recursive: true, mode: 0o700 });
  const socket = join(folder, "native");
  const child: ChildProcess = spawn(
    "pulseaudio",
    [
      "--daemonize=no",
      "--exit-idle-time=-1",
      "-n",
      "--use-pid-file=no",
      "--log-level=error",
      "--load=module-null-sink sink_name=out rate=48000",
      `--load=module-sine-source source_name=mic rate=48000 frequency=${frequency}`,
      `--load=module-native-protocol-unix auth-anonymous=1 socket=${socket}`,
    ],
    { env: { HOME: folder, XDG_RUNTIME_DIR: folder, PULSE_RUNTIME_PATH: folder, DBUS_SESSION_BUS_ADDRESS: "unix:path=/nonexistent", PATH: process.env.PATH }, stdio: "ignore" },
  );
  const server = "unix:" + socket;
  await until("pulseaudio opened no socket", 10000, () => (existsSync(socket) ? true : child.exitCode !== null ? Promise.reject(new Error("pulseaudio ended")) : undefined));
  pactl(server, "set-default-source", "mic");
  pactl(server, "set-default-sink", "out");
  const record = (seconds: number) =>
    new Promise<Int16Array>((resolve, reject) => {
      const rec = spawn("parec", ["-s", server, "-d", "out.monitor", "--rate=48000", "--channels=1", "--format=s16le", "--latency-msec=20"], { stdio: ["ignore", "pipe", "pipe"] });
      const chunks: Buffer[] = [];
      let bytes = 0;
      const wanted = seconds * 48000 * 2;
      const timer = setTimeout(() => {
        rec.kill("SIGKILL");
        reject(new Error("parec gave too little audio"));
      }, seconds * 1000 + 10000);
      rec.stdout!.on("data", (c: Buffer) => {
        chunks.push(c);
        bytes += c.length;
        if (bytes >= wanted) {
          clearTimeout(timer);
          rec.kill("SIGTERM");
          const all = Buffer.concat(chunks).subarray(0, wanted);
          resolve(new Int16Array(all.buffer.slice(all.byteOffset, all.byteOffset + all.length)));
        }
      });
      rec.on("error", (e) => {
        clearTimeout(timer);
        reject(e);
      });
    });
  return { server, record, stop: () => stopProcess(child).then(() => undefined) };
}

// Amplitude (of full scale) of `frequency` in `samples` at 48 kHz, Goertzel over a Hann window.
export function toneAmplitude(samples: Int16Array, frequency: number): number {
  const n = samples.length;
  const coeff = 2 * Math.cos((2 * Math.PI * frequency) / 48000);
  let s1 = 0;
  let s2 = 0;
  for (let i = 0; i < n; i++) {
    const hann = 0.5 - 0.5 * Math.cos((2 * Math.PI * i) / (n - 1));
    const s0 = (samples[i]! / 32768) * hann + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return (2 * Math.sqrt(Math.max(0, s1 * s1 + s2 * s2 - coeff * s1 * s2))) / (n * 0.5);
}

export interface Window {
  child: ChildProcess;
  pid: number;
  stop(): Promise<number | null>;
}

// The client's desktop window (no --serve-only) with the stack's folders, on `display`, its
// sound through `pulse` when given.
export function startWindow(home: string, devOrigin: string, display: string, pulse: Pulse | null, args: string[] = []): Window {
  const child = spawn(requiredEnv("MERVIK_EXECUTABLE"), args, {
    env: {
      PATH: process.env.PATH,
      HOME: home,
      XDG_CONFIG_HOME: join(home, "config"),
      XDG_CACHE_HOME: join(home, "cache"),
      XDG_DATA_HOME: join(home, "data"),
      XDG_RUNTIME_DIR: join(home, "runtime"),
      MERVIK_WEB_ORIGIN: devOrigin,
      MERVIK_CONFIG: join(home, "service", "mervik-client.json"),
      MERVIK_DIALOG_ANSWERS: join(home, "dialogs"),
      MERVIK_DISABLE_GPU: "1",
      DBUS_SESSION_BUS_ADDRESS: "unix:path=/nonexistent",
      WAYLAND_DISPLAY: "",
      DISPLAY: display,
      ...(pulse ? { PULSE_SERVER: pulse.server } : {}),
      ...(process.env.ASAN_OPTIONS ? { ASAN_OPTIONS: process.env.ASAN_OPTIONS } : {}),
      ...(process.env.UBSAN_OPTIONS ? { UBSAN_OPTIONS: process.env.UBSAN_OPTIONS } : {}),
    },
    stdio: ["ignore", "ignore", "pipe"],
  });
  child.stderr!.resume();
  return { child, pid: child.pid!, stop: () => stopProcess(child) };
}

function xdotool(display: string, ...args: string[]): string {
  const r = spawnSync("xdotool", args, { env: { ...process.env, DISPLAY: display }, encoding: "utf8", timeout: 10000 });
  if (r.status !== 0) throw new Error(`xdotool ${args.join(" ")}: ${r.stderr}`);
  return r.stdout.trim();
}

// The visible top-level window of `pid`, moved to `x`, 0 once it is mapped.
export async function placeWindow(display: string, pid: number, x: number): Promise<string> {
  const id = await until(`no window of process ${pid}`, 30000, () => {
    const r = spawnSync("xdotool", ["search", "--onlyvisible", "--pid", String(pid)], { env: { ...process.env, DISPLAY: display }, encoding: "utf8", timeout: 10000 });
    const ids = r.status === 0 ? r.stdout.trim().split("\n").filter((l) => l !== "") : [];
    return ids.length > 0 ? ids[ids.length - 1] : undefined;
  });
  xdotool(display, "windowmove", id, String(x), "0");
  return id;
}

// The visible windows of `pid` other than `main` (a dialog it opened), once there is one.
export function dialogOf(display: string, pid: number, main: string, timeoutMs: number): Promise<string | undefined> {
  return until("", timeoutMs, () => visibleWindows(display, pid).filter((id) => id !== main).at(-1)).catch(() => undefined);
}

function visibleWindows(display: string, pid: number): string[] {
  const r = spawnSync("xdotool", ["search", "--onlyvisible", "--pid", String(pid)], { env: { ...process.env, DISPLAY: display }, encoding: "utf8", timeout: 10000 });
  return r.status === 0 ? r.stdout.trim().split("\n").filter((l) => l !== "") : [];
}

// Answers the GTK file dialog `window` of process `pid` with `path`: Ctrl+L opens its location
// entry (all of it selected), Return takes the path. Keys typed before the dialog took input
// are lost, so it is answered again until the dialog has gone.
export async function answerFileDialog(display: string, pid: number, window: string, path: string): Promise<void> {
  await until("the file dialog stayed open", 20000, async () => {
    if (!visibleWindows(display, pid).includes(window)) return true;
    xdotool(display, "mousemove", "--window", window, "40", "40");
    xdotool(display, "key", "--delay", "60", "ctrl+l");
    xdotool(display, "type", "--delay", "15", path);
    xdotool(display, "key", "--delay", "60", "Return");
    await new Promise((r) => setTimeout(r, 1000));
    return visibleWindows(display, pid).includes(window) ? undefined : true;
  });
}

// Keys to the window under the pointer, one after another.
export function pressKeys(display: string, keys: string[]): void {
  for (const key of keys) xdotool(display, "key", "--delay", "60", key);
}

// A left click at `x`, `y` of the window.
export function clickIn(display: string, window: string, x: number, y: number): void {
  xdotool(display, "mousemove", "--window", window, String(Math.round(x)), String(Math.round(y)), "click", "1");
}

export { until };
