#!/usr/bin/env node
// Runs the page benchmarks: `node bench/run.mjs [--build DIR] [file.perf.ts ...]` from frontend/.
// DIR is a CMake build directory with mervik, mervik-devserver and the page (default ../build);
// MERVIK_EXECUTABLE / MERVIK_DEVSERVER set in the environment win. MERVIK_BENCH_RUNS sets the
// runs per measure, MERVIK_BENCH_PROFILE=1 adds CPU profiles; results go to
// $MERVIK_E2E_ARTIFACTS/bench/*.json (default: the system's temporary folder).

import { spawnSync } from "node:child_process";
import { existsSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const frontend = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const args = process.argv.slice(2);
let build = resolve(frontend, "..", "build");
const files = [];
for (let i = 0; i < args.length; i++) {
  if (args[i] === "--build") build = resolve(args[++i] ?? "");
  else files.push(args[i]);
}
const env = { ...process.env };
env.MERVIK_EXECUTABLE ??= join(build, "src", "entry", "mervik");
env.MERVIK_DEVSERVER ??= join(build, "devserver", "mervik-devserver");
for (const name of ["MERVIK_EXECUTABLE", "MERVIK_DEVSERVER"]) {
  if (!existsSync(env[name])) {
    console.error(`${name}: ${env[name]} does not exist; build it or pass --build DIR`);
    process.exit(2);
  }
}
const vitest = join(frontend, "node_modules", "vitest", "vitest.mjs");
const result = spawnSync(process.execPath, [vitest, "run", "--config", "bench/vitest.bench.config.ts", ...files], {
  cwd: frontend,
  env,
  stdio: "inherit",
});
process.exit(result.status ?? 1);
