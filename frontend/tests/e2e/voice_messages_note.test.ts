// A video note between two friends against the real stack, in chromium with its fake camera and
// microphone. Debian's Chromium records MP4 (H.264 with Opus: it has no AAC encoder) directly.

import { afterAll, beforeAll, it } from "vitest";
import { launchBrowser, startStack, type Stack } from "./harness";
import { noteRoundTrip } from "./voice_messages_note_flow";

let stack: Stack;
let browser: Awaited<ReturnType<typeof launchBrowser>>;

beforeAll(async () => {
  stack = await startStack();
  browser = await launchBrowser(["--use-fake-device-for-media-stream", "--use-fake-ui-for-media-stream", "--autoplay-policy=no-user-gesture-required"]);
});

afterAll(async () => {
  await browser?.close();
  await stack?.stop();
});

it("records a video note, sends it as MP4 and plays it round", async () => {
  await noteRoundTrip(stack, browser, "note", false);
});
