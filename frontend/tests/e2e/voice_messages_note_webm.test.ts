// A video note between two friends against the real stack, in chromium with its fake camera and
// microphone, told it records no MP4: the take is WebM, converted to MP4 in the page (mediabunny,
// the economy preset) before it is sent under the note's name.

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

it("converts a WebM video note to MP4, sends it and plays it round", async () => {
  await browser.context.addInitScript(() => {
    const supported = MediaRecorder.isTypeSupported.bind(MediaRecorder);
    MediaRecorder.isTypeSupported = (type: string) => !type.startsWith("video/mp4") && supported(type);
  });
  await noteRoundTrip(stack, browser, "note-webm", true);
});
