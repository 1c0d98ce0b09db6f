// Shared pieces of the page benchmarks: a probe installed into the page before its scripts run
// (it watches the bridge socket for the `Connect` call, its answer and the first "state" event),
// the numbers' summary, and where the results go.

import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { cpus, loadavg, totalmem } from "node:os";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { artifactsDir } from "../tests/e2e/harness";

export interface ProbeTimes {
  connectSent: number;
  connectDone: number;
  stateArrived: number;
  // The frame after the first "state" began; whether the page showed itself online with how many
  // channels then.
  stateDrawn: number;
  drawnOnline: boolean;
  drawnChannels: number;
  // The channel list got its first entry (from the local history or the first "state"), and the
  // animation frame that draws it began.
  listInDom: number;
  listDrawn: number;
  // The last captured "state" and "history" events (the objects the backend sent).
  lastState: unknown;
  lastHistory: unknown;
}

// Runs in the page before its own scripts: wraps WebSocket so that every bridge message is seen
// first, and records (in performance.now() time) when `Connect` went out, when its answer came
// and when the first "state" event of the page's connection arrived.
export function installProbe(): void {
  const probe = {
    connectSent: 0,
    connectDone: 0,
    stateArrived: 0,
    stateDrawn: 0,
    drawnOnline: false,
    drawnChannels: 0,
    listInDom: 0,
    listDrawn: 0,
    lastState: null as unknown,
    lastHistory: null as unknown,
    connectId: -1,
  };
  (window as unknown as { __probe: typeof probe }).__probe = probe;
  const watch = new MutationObserver(() => {
    if (probe.listInDom !== 0 || !document.querySelector("#rooms .channel-name")) return;
    probe.listInDom = performance.now();
    watch.disconnect();
    requestAnimationFrame(() => (probe.listDrawn = performance.now()));
  });
  document.addEventListener("DOMContentLoaded", () => watch.observe(document.body, { childList: true, subtree: true }));
  const Original = window.WebSocket;
  class Probed extends Original {
    constructor(url: string | URL, protocols?: string | string[]) {
      super(url, protocols);
      this.addEventListener("message", (event: MessageEvent) => {
        if (typeof event.data !== "string") return;
        let message: { id?: number; event?: string; args?: unknown[] };
        try {
          message = JSON.parse(event.data);
        } catch {
          return;
        }
        if (message.id !== undefined && message.id === probe.connectId && probe.connectDone === 0) probe.connectDone = performance.now();
        if (message.event === "mervik" && Array.isArray(message.args)) {
          const body = message.args[1] as { type?: string } | undefined;
          if (body?.type === "history") probe.lastHistory = body;
          if (body?.type === "state") {
            if (probe.stateArrived === 0) {
              probe.stateArrived = performance.now();
              // The page handles the event in this same task (its listener comes after this
              // one) and renders right after it, so the next frame is the one that shows it.
              requestAnimationFrame(() => {
                probe.stateDrawn = performance.now();
                probe.drawnOnline = document.querySelector("#network-state")?.textContent === "В сети";
                probe.drawnChannels = document.querySelectorAll("#rooms .channel-name").length;
              });
            }
            probe.lastState = body;
          }
        }
      });
    }
    override send(data: string | ArrayBufferLike | Blob | ArrayBufferView): void {
      if (typeof data === "string" && probe.connectId < 0) {
        try {
          const message = JSON.parse(data) as { id?: number; method?: string };
          if (message.method === "Connect" && typeof message.id === "number") {
            probe.connectId = message.id;
            probe.connectSent = performance.now();
          }
        } catch {
          // not a call
        }
      }
      super.send(data);
    }
  }
  window.WebSocket = Probed;
}

export function probeTimes(page: Page): Promise<ProbeTimes> {
  return page.evaluate(() => {
    const p = (window as unknown as { __probe: ProbeTimes }).__probe;
    return { ...p };
  });
}

export function median(values: number[]): number {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 === 1 ? sorted[mid]! : (sorted[mid - 1]! + sorted[mid]!) / 2;
}

export interface Measure {
  name: string;
  unit: "ms";
  runs: number[];
  median: number;
  target?: number;
}

export function measure(name: string, runs: number[], target?: number): Measure {
  return { name, unit: "ms", runs, median: median(runs), ...(target !== undefined ? { target } : {}) };
}

export function machine(): string {
  const cpu = cpus();
  return `${cpu[0]?.model ?? "unknown CPU"} × ${cpu.length}, ${cpuFeatures()}, load average ${loadavg()[0]!.toFixed(2)}, ${Math.round(totalmem() / 2 ** 30)} GiB, node ${process.version}`;
}

// The CPU features the figures depend on, from the first processor's "flags" line.
function cpuFeatures(): string {
  let flags = new Set<string>();
  try {
    const line = readFileSync("/proc/cpuinfo", "utf8").split("\n").find((l) => l.startsWith("flags"));
    flags = new Set((line?.split(":")[1] ?? "").trim().split(/\s+/));
  } catch {
    return "CPU features unknown";
  }
  return ["sha_ni", "aes", "avx2", "avx512f"].map((f) => `${f} ${flags.has(f) ? "yes" : "no"}`).join(" ");
}

// Prints a table of medians and writes the numbers as JSON next to the e2e artefacts.
export function report(benchmark: string, measures: Measure[]): void {
  const lines = [`${benchmark} — ${machine()}`];
  for (const m of measures) {
    const target = m.target !== undefined ? `  target < ${m.target} ms: ${m.median < m.target ? "met" : "MISSED"}` : "";
    const sorted = [...m.runs].sort((a, b) => a - b);
    const spread =
      m.runs.length <= 20
        ? `[${m.runs.map((r) => r.toFixed(1)).join(", ")}]`
        : `[min ${sorted[0]!.toFixed(1)}, p90 ${sorted[Math.floor(sorted.length * 0.9)]!.toFixed(1)}, max ${sorted.at(-1)!.toFixed(1)}]`;
    lines.push(`  ${m.name}: median ${m.median.toFixed(1)} ms over ${m.runs.length} runs ${spread}${target}`);
  }
  console.log(lines.join("\n"));
  const dir = join(artifactsDir(), "bench");
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, `${benchmark}.json`), JSON.stringify({ benchmark, machine: machine(), date: new Date().toISOString(), measures }, null, 2));
}

// Waits for the browser to have drawn a frame after the current one (two animation frames), then
// answers performance.now() at that point.
export function nextFrame(page: Page): Promise<number> {
  return page.evaluate(() => new Promise<number>((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => resolve(performance.now())))));
}

// Runs `run` twice: once under the browser's own counters (task, script, style and layout
// time), once under the CPU profiler. The profile goes to the results folder (it opens in
// chromium's developer tools); the functions with the most own time are printed with the start
// of their (minified) source, whose texts and class names tell which component they belong to.
export async function profile(page: Page, name: string, run: () => Promise<unknown>): Promise<void> {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Performance.enable");
  const metrics = async () => new Map((await cdp.send("Performance.getMetrics")).metrics.map((m) => [m.name, m.value]));
  const before = await metrics();
  await run();
  const after = await metrics();
  const delta = (key: string) => (after.get(key) ?? 0) - (before.get(key) ?? 0);
  const spent = ["TaskDuration", "ScriptDuration", "RecalcStyleDuration", "LayoutDuration"].map((key) => `${key} ${(delta(key) * 1000).toFixed(0)} ms`);
  console.log(`${name}, one run: ${spent.join(", ")}; style recalculations ${delta("RecalcStyleCount")}, layouts ${delta("LayoutCount")}`);

  const scripts = new Map<string, string>();
  cdp.on("Debugger.scriptParsed", (e) => scripts.set(e.scriptId, e.url));
  await cdp.send("Debugger.enable");
  await cdp.send("Profiler.enable");
  await cdp.send("Profiler.setSamplingInterval", { interval: 100 });
  await cdp.send("Profiler.start");
  await run();
  const { profile: result } = await cdp.send("Profiler.stop");
  const dir = join(artifactsDir(), "bench");
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, `${name}.cpuprofile`), JSON.stringify(result));

  const interval = (result.endTime - result.startTime) / Math.max(1, result.samples?.length ?? 1) / 1000;
  const byId = new Map(result.nodes.map((n) => [n.id, n]));
  const own = new Map<string, { ms: number; frame: (typeof result.nodes)[number]["callFrame"] }>();
  for (const id of result.samples ?? []) {
    const frame = byId.get(id)!.callFrame;
    const key = `${frame.functionName || "(anonymous)"} ${frame.url.split("/").pop()}:${frame.lineNumber + 1}:${frame.columnNumber + 1}`;
    const entry = own.get(key) ?? { ms: 0, frame };
    entry.ms += interval;
    own.set(key, entry);
  }
  const sources = new Map<string, string>();
  const snippet = async (frame: (typeof result.nodes)[number]["callFrame"]): Promise<string> => {
    if (!frame.url.endsWith(".js") || !scripts.has(frame.scriptId)) return "";
    if (!sources.has(frame.scriptId)) sources.set(frame.scriptId, (await cdp.send("Debugger.getScriptSource", { scriptId: frame.scriptId })).scriptSource);
    const line = sources.get(frame.scriptId)!.split("\n")[frame.lineNumber] ?? "";
    return line.slice(frame.columnNumber, frame.columnNumber + 110).replace(/\s+/g, " ");
  };
  const top = [...own.entries()].sort((a, b) => b[1].ms - a[1].ms).slice(0, 15);
  const lines: string[] = [];
  for (const [key, { ms, frame }] of top) {
    const code = await snippet(frame);
    lines.push(`  ${ms.toFixed(1).padStart(7)} ms  ${key}${code ? `  ${code}` : ""}`);
  }
  console.log(`${name}: own time of the busiest functions (profile: ${join(dir, `${name}.cpuprofile`)})\n${lines.join("\n")}`);
  // Time with callees, for the page's own functions (named where the build keeps names,
  // MERVIK_PAGE_MINIFY=0 in the page's build).
  const parents = new Map<number, number>();
  for (const n of result.nodes) for (const c of n.children ?? []) parents.set(c, n.id);
  const inclusive = new Map<string, number>();
  for (const id of result.samples ?? []) {
    const seen = new Set<string>();
    for (let at: number | undefined = id; at !== undefined; at = parents.get(at)) {
      const frame = byId.get(at)!.callFrame;
      if (!frame.url.includes("/assets/") || frame.functionName === "") continue;
      const key = `${frame.functionName} ${frame.url.split("/").pop()}:${frame.lineNumber + 1}`;
      if (seen.has(key)) continue;
      seen.add(key);
      inclusive.set(key, (inclusive.get(key) ?? 0) + interval);
    }
  }
  const heavy = [...inclusive.entries()].sort((a, b) => b[1] - a[1]).slice(0, Number(process.env.MERVIK_BENCH_PROFILE_TOP ?? 25));
  console.log(`${name}: the page's functions with their callees\n${heavy.map(([key, ms]) => `  ${ms.toFixed(1).padStart(7)} ms  ${key}`).join("\n")}`);
  await trace(cdp, name, run);
  await cdp.detach();
}

interface TraceEvent {
  name: string;
  ph: string;
  pid: number;
  tid: number;
  ts: number;
  id?: string;
  dur?: number;
  args?: { name?: string; data?: ProfileData; beginData?: { dirtyObjects?: number; totalObjects?: number; partialLayout?: boolean }; elementCount?: number };
}

// The sampling profiler's data as the trace carries it: a "Profile" event with the start time,
// then "ProfileChunk" events with new nodes, samples and the time between samples.
interface ProfileData {
  startTime?: number;
  cpuProfile?: { nodes?: { id: number; parent?: number; callFrame: { functionName: string; url?: string; lineNumber?: number } }[]; samples?: number[] };
  timeDeltas?: number[];
}

// Runs `run` once more under the browser's timeline trace and prints where the renderer's main
// thread spent its time by kind of work (style, layout, paint, script…), counting each event's
// own time (its duration less that of the events nested in it).
async function trace(cdp: Awaited<ReturnType<ReturnType<Page["context"]>["newCDPSession"]>>, name: string, run: () => Promise<unknown>): Promise<void> {
  const events: TraceEvent[] = [];
  cdp.on("Tracing.dataCollected", (e) => events.push(...(e.value as unknown as TraceEvent[])));
  const done = new Promise<void>((resolve) => cdp.once("Tracing.tracingComplete", () => resolve()));
  await cdp.send("Tracing.start", {
    categories: "devtools.timeline,disabled-by-default-devtools.timeline,blink.user_timing,v8.execute,v8,disabled-by-default-v8.cpu_profiler",
    transferMode: "ReportEvents",
  });
  await run();
  await cdp.send("Tracing.end");
  await done;
  // The page's main thread: the renderer thread that ran the most script.
  const mains = events.filter((e) => e.ph === "M" && e.name === "thread_name" && e.args?.name === "CrRendererMain");
  const busy = (m: TraceEvent) => events.filter((e) => e.pid === m.pid && e.tid === m.tid && e.name === "FunctionCall").length;
  const main = mains.sort((a, b) => busy(b) - busy(a))[0];
  if (!main) return;
  // Only the measured stretches: between the "bench-start" and "bench-end" marks the benchmark
  // sets (everything when it sets none).
  const marks = (mark: string) => events.filter((e) => e.name === mark).map((e) => e.ts).sort((a, b) => a - b);
  const starts = marks("bench-start");
  const ends = marks("bench-end");
  const stretchEnd = (start: number) => ends.find((e) => e > start);
  const measured = (ts: number) => starts.length === 0 || starts.some((s) => ts >= s && ts < (stretchEnd(s) ?? Infinity));
  const slices = events
    .filter((e) => e.ph === "X" && e.pid === main.pid && e.tid === main.tid && e.dur !== undefined && measured(e.ts))
    .sort((a, b) => a.ts - b.ts || b.dur! - a.dur!);
  const own = ownTimes(slices);
  // The wall time of the measured stretches against the main thread's busy time in them (the
  // rest went to waiting: other threads, other processes or an idle thread).
  let wall = 0;
  for (const s of starts) wall += Math.max(0, (stretchEnd(s) ?? s) - s);
  let occupied = 0;
  let reach = 0;
  for (const e of slices) {
    const end = e.ts + e.dur!;
    if (end <= reach) continue;
    occupied += end - Math.max(e.ts, reach);
    reach = end;
  }
  // Each stretch apart: its wall time and the main thread's work in it by kind.
  if (process.env.MERVIK_BENCH_STRETCHES) {
    for (const s of starts) {
      const end = stretchEnd(s) ?? s;
      const kinds = ownTimes(slices.filter((e) => e.ts >= s && e.ts < end));
      const parts = [...kinds.entries()].filter(([, us]) => us >= 300).sort((a, b) => b[1] - a[1]);
      console.log(`  stretch ${((end - s) / 1000).toFixed(1)} ms: ${parts.map(([k, us]) => `${k} ${(us / 1000).toFixed(1)}`).join(", ")}`);
    }
  }
  if (starts.length > 0) console.log(`${name}: measured ${(wall / 1000).toFixed(1)} ms in ${starts.length} stretches, the main thread busy ${(occupied / 1000).toFixed(1)} ms of it`);
  const top = [...own.entries()].sort((a, b) => b[1] - a[1]).slice(0, 14);
  console.log(`${name}: the renderer's main thread by kind of work (own time)\n${top.map(([kind, us]) => `  ${(us / 1000).toFixed(1).padStart(7)} ms  ${kind}`).join("\n")}`);
  // How much each layout and style pass had to do.
  const passes = slices
    .filter((e) => e.name === "Layout" || e.name === "UpdateLayoutTree")
    .map((e) =>
      e.name === "Layout"
        ? `layout ${(e.dur! / 1000).toFixed(1)} ms (${e.args?.beginData?.dirtyObjects ?? "?"} of ${e.args?.beginData?.totalObjects ?? "?"} objects${e.args?.beginData?.partialLayout ? ", partial" : ""})`
        : `style ${(e.dur! / 1000).toFixed(1)} ms (${e.args?.elementCount ?? "?"} elements)`,
    );
  console.log(`${name}: style and layout passes in the measured stretches\n${passes.map((p) => `  ${p}`).join("\n")}`);
  sampledInStretches(events, main, starts.length === 0 ? () => true : measured, name);
}

// Each kind of event's own time (µs): its events' durations less those of the events nested in
// them. `slices` are sorted by start, the longer first among those starting together.
function ownTimes(slices: readonly TraceEvent[]): Map<string, number> {
  const own = new Map<string, number>();
  const open: { end: number; name: string }[] = [];
  for (const e of slices) {
    while (open.length > 0 && open.at(-1)!.end <= e.ts) open.pop();
    const parent = open.at(-1);
    if (parent) own.set(parent.name, (own.get(parent.name) ?? 0) - e.dur!);
    own.set(e.name, (own.get(e.name) ?? 0) + e.dur!);
    open.push({ end: e.ts + e.dur!, name: e.name });
  }
  return own;
}

// The samples the trace's profiler took on the main thread inside the measured stretches only,
// by function: own time and time with callees (native work such as a forced layout counts to
// the script function that caused it).
function sampledInStretches(events: TraceEvent[], main: TraceEvent, measured: (ts: number) => boolean, name: string): void {
  const profiles = events.filter((e) => e.name === "Profile" && e.pid === main.pid && e.tid === main.tid);
  const nodes = new Map<string, { parent?: number; label: string }>();
  const own = new Map<string, number>();
  const inclusive = new Map<string, number>();
  let total = 0;
  for (const head of profiles) {
    let ts = head.args?.data?.startTime ?? head.ts;
    const chunks = events.filter((e) => e.name === "ProfileChunk" && e.pid === main.pid && e.id === head.id).sort((a, b) => a.ts - b.ts);
    let last = -1;
    let lastTs = ts;
    for (const chunk of chunks) {
      const data = chunk.args?.data;
      for (const n of data?.cpuProfile?.nodes ?? []) {
        const f = n.callFrame;
        const file = f.url?.split("/").pop() ?? "";
        nodes.set(`${head.id}:${n.id}`, { parent: n.parent, label: `${f.functionName || "(anonymous)"}${file ? ` ${file}:${(f.lineNumber ?? 0) + 1}` : ""}` });
      }
      const samples = data?.cpuProfile?.samples ?? [];
      const deltas = data?.timeDeltas ?? [];
      for (let i = 0; i < samples.length; i++) {
        ts += deltas[i] ?? 0;
        // Each sample stands for the time since the one before.
        if (last >= 0 && measured(lastTs)) {
          const span = ts - lastTs;
          total += span;
          const seen = new Set<string>();
          for (let at: number | undefined = last, first = true; at !== undefined; first = false) {
            const node = nodes.get(`${head.id}:${at}`);
            if (!node) break;
            if (first) own.set(node.label, (own.get(node.label) ?? 0) + span);
            if (!seen.has(node.label)) inclusive.set(node.label, (inclusive.get(node.label) ?? 0) + span);
            seen.add(node.label);
            at = node.parent;
          }
        }
        last = samples[i]!;
        lastTs = ts;
      }
    }
  }
  if (total === 0) return;
  const lines = (m: Map<string, number>, n: number) =>
    [...m.entries()]
      .sort((a, b) => b[1] - a[1])
      .slice(0, n)
      .map(([label, us]) => `  ${(us / 1000).toFixed(1).padStart(7)} ms  ${label}`)
      .join("\n");
  const top = Number(process.env.MERVIK_BENCH_PROFILE_TOP ?? 25);
  console.log(`${name}: sampled in the measured stretches (${(total / 1000).toFixed(1)} ms), own time\n${lines(own, 20)}`);
  console.log(`${name}: sampled in the measured stretches, with callees\n${lines(inclusive, top)}`);
}
