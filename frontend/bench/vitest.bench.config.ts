import { defineConfig } from "vitest/config";

// The page benchmarks: real processes and a browser, one file at a time. They print their
// numbers and never fail on them; only a broken setup fails a run.
export default defineConfig({
  test: {
    root: new URL("..", import.meta.url).pathname,
    include: ["bench/**/*.perf.ts"],
    environment: "node",
    fileParallelism: false,
    testTimeout: 240000,
    hookTimeout: 60000,
  },
});
