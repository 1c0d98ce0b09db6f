// @vitest-environment jsdom
import { render } from "preact";
import { afterEach, describe, expect, it } from "vitest";
import { TranscriptionService, transcriptionService } from "../../../src/transcription/service";
import type { Transcriber } from "../../../src/transcription/transcriber";
import { VoiceTranscript } from "../../../src/transcription/voice_transcript";
import { step } from "../page_step";

const kId = "00112233445566778899aabb";

afterEach(() => {
  render(null, document.body);
  document.body.innerHTML = "";
  transcriptionService.value = null;
});

// Lets the page's promises (the local copy's body among them) settle, a bounded number of turns.
async function until(done: () => boolean): Promise<void> {
  for (let turn = 0; turn < 50 && !done(); turn += 1) await step(() => new Promise((r) => setTimeout(r, 0)));
}

// The card's transcript with a backend whose model is `ready` and a worker answering `answer`.
async function draw(ready: boolean, answer: () => Promise<string>) {
  const calls: string[] = [];
  const service = new TranscriptionService({
    bridge: {
      call: async (method: string) => {
        calls.push(method);
        if (method === "TranscriptionModuleReady") return ready;
        ready = true;
        return null;
      },
    } as never,
    transcriber: { transcribe: () => answer() } as unknown as Transcriber,
    fetch: (async () => new Response(new Uint8Array(2))) as typeof fetch,
  });
  transcriptionService.value = service;
  const root = document.createElement("div");
  document.body.appendChild(root);
  await step(() => render(<VoiceTranscript id={kId} connection="c1" />, root));
  const click = (text: string) => step(() => [...document.querySelectorAll("button")].find((b) => b.textContent === text)!.click());
  const settled = () => until(() => !root.textContent!.includes("Расшифровываем…"));
  return { root, calls, click, settled };
}

describe("the transcript under a voice message", () => {
  it("is not offered without the speech-model methods", async () => {
    const root = document.createElement("div");
    document.body.appendChild(root);
    await step(() => render(<VoiceTranscript id={kId} connection="c1" />, root));
    expect(root.textContent).toBe("");
  });

  it.each([
    ["text", async () => "привет мир", "привет мир"],
    ["nothing recognised", async () => "", "Речь не распознана"],
    ["a failure", async () => Promise.reject(new Error("Превышено время распознавания")), "Превышено время распознавания"],
  ])("shows %s", async (_name, answer, shown) => {
    const t = await draw(true, answer);
    await t.click("Расшифровать");
    await t.settled();
    expect(t.root.textContent).toContain(shown);
  });

  it("folds the text away and shows it again", async () => {
    const t = await draw(true, async () => "привет");
    await t.click("Расшифровать");
    await t.settled();
    await t.click("Скрыть текст");
    expect(t.root.querySelector(".voice-transcript-text")).toBeNull();
    await t.click("Показать текст");
    expect(t.root.querySelector(".voice-transcript-text")?.textContent).toBe("привет");
  });

  it("asks before the download, and goes on with the transcription after it", async () => {
    const t = await draw(false, async () => "после загрузки");
    await t.click("Расшифровать");
    const dialog = document.body.querySelector(".transcription-dialog");
    expect(dialog?.querySelector("h2")?.textContent).toBe("Скачать модуль расшифровки?");
    expect(document.activeElement?.textContent).toBe("Скачать");
    await t.click("Скачать");
    await t.settled();
    expect(t.calls).toEqual(["TranscriptionModuleReady", "DownloadTranscriptionModule"]);
    expect(document.body.querySelector(".transcription-dialog")).toBeNull();
    expect(t.root.textContent).toContain("после загрузки");
  });

  it("goes back to the button when the download is declined", async () => {
    const t = await draw(false, async () => "x");
    await t.click("Расшифровать");
    await t.click("Не сейчас");
    expect(document.body.querySelector(".transcription-dialog")).toBeNull();
    expect(t.root.querySelector(".voice-transcript-start")?.textContent).toBe("Расшифровать");
  });
});
