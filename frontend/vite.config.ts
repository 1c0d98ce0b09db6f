import { resolve } from "node:path";
import { defineConfig } from "vite";

// The build writes where MERVIK_PAGE_OUT says (the CMake build passes a folder in its build
// tree, so the sources stay clean); by hand it writes frontend/dist.
const outDir = process.env.MERVIK_PAGE_OUT ? resolve(process.env.MERVIK_PAGE_OUT) : resolve(__dirname, "dist");

export default defineConfig({
  base: "/",
  esbuild: { jsx: "automatic", jsxImportSource: "preact" },
  resolve: { alias: { react: "preact/compat", "react-dom": "preact/compat" } },
  // The audio processors are loaded as modules (audioWorklet.addModule), where import.meta.url
  // is defined but there is no `self.location` for a classic bundle to read.
  worker: { format: "es" },
  build: {
    outDir,
    emptyOutDir: true,
    target: "es2022",
    // One request per file type at start; the page is served from memory anyway.
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    reportCompressedSize: false,
    // MERVIK_PAGE_MINIFY=0 keeps the names, for reading profiles.
    minify: process.env.MERVIK_PAGE_MINIFY !== "0",
  },
});
