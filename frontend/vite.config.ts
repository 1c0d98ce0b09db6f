import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { defineConfig, type Plugin } from "vite";
import { standInDecoder, standInJoint, standInTokens, tokenList } from "./src/transcription/models/speech_models.mjs";

// The speech model's small parts ship with the page in its model folder. MERVIK_SPEECH_MODEL_DIR
// names a folder with the published decoder.onnx, joint.onnx and tokens.txt (a release, whose
// backend expects the published encoder); without it the stand-ins are generated at build time
// (nothing binary is kept in the sources). The downloaded encoder is answered by the backend.
function speechModelFiles(): Plugin {
  const published = process.env.MERVIK_SPEECH_MODEL_DIR;
  const files = (): [string, Uint8Array | string][] =>
    published
      ? ["decoder.onnx", "joint.onnx", "tokens.txt"].map((name) => [`vendor/gigaam/${name}`, readFileSync(resolve(published, name))])
      : [
          ["vendor/gigaam/decoder.onnx", standInDecoder()],
          ["vendor/gigaam/joint.onnx", standInJoint()],
          ["vendor/gigaam/tokens.txt", tokenList(standInTokens())],
        ];
  return {
    name: "mervik-speech-model",
    generateBundle() {
      for (const [fileName, source] of files()) this.emitFile({ type: "asset", fileName, source });
    },
    configureServer(server) {
      const served = new Map(files().map(([name, bytes]) => [`/${name}`, bytes]));
      server.middlewares.use((req, res, next) => {
        const bytes = req.url ? served.get(req.url.split("?")[0]!) : undefined;
        if (bytes === undefined) return next();
        res.setHeader("Content-Type", "application/octet-stream");
        res.end(bytes);
      });
    },
  };
}

// The build writes where MERVIK_PAGE_OUT says (the CMake build passes a folder in its build
// tree, so the sources stay clean); by hand it writes frontend/dist.
const outDir = process.env.MERVIK_PAGE_OUT ? resolve(process.env.MERVIK_PAGE_OUT) : resolve(__dirname, "dist");

export default defineConfig({
  base: "/",
  plugins: [speechModelFiles()],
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
