#!/usr/bin/env node
// Writes the stand-in speech models: `--encoder FILE` the encoder the devserver offers for
// download, `--page FOLDER` the decoder, joint network and token list the page ships, and
// `--bench-encoder FILE` an encoder of the real one's cost class. Each file is written to a
// temporary name and renamed, so an interrupted run leaves no partial model.

import { mkdirSync, renameSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { standInDecoder, standInEncoder, standInJoint, standInTokens, tokenList } from "./speech_models.mjs";

function write(file, bytes) {
  mkdirSync(dirname(file), { recursive: true });
  const temporary = `${file}.${process.pid}.tmp`;
  writeFileSync(temporary, bytes);
  renameSync(temporary, file);
}

const args = process.argv.slice(2);
for (let i = 0; i < args.length; i += 2) {
  const [flag, target] = [args[i], args[i + 1]];
  if (!target) throw new Error(`${flag} needs a path`);
  if (flag === "--encoder") write(target, standInEncoder());
  else if (flag === "--bench-encoder") write(target, standInEncoder({ layers: 16 }));
  else if (flag === "--page") {
    write(join(target, "decoder.onnx"), standInDecoder());
    write(join(target, "joint.onnx"), standInJoint());
    write(join(target, "tokens.txt"), tokenList(standInTokens()));
  } else throw new Error(`unknown option ${flag}`);
}
