import { defineConfig } from "vitest/config";

// The browser tests start real processes and a browser: one file at a time, generous but bounded.
export default defineConfig({
  test: {
    include: ["tests/e2e/**/*.test.ts"],
    environment: "node",
    fileParallelism: false,
    testTimeout: 30000,
    hookTimeout: 60000,
  },
});
