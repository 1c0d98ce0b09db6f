import { defineConfig } from "vitest/config";

export default defineConfig({
  esbuild: { jsx: "automatic", jsxImportSource: "preact" },
  test: {
    include: ["tests/unit/**/*.test.ts", "tests/unit/**/*.test.tsx"],
    environment: "node",
    // A guard against a hung test, not a measure: the jsdom cases that lay out hundreds of
    // messages take a few seconds alone and several times that on a busy machine.
    testTimeout: 30000,
  },
});
