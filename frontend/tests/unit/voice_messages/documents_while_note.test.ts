import { describe, expect, it, vi } from "vitest";
import { AttachmentSend } from "../../../src/attachments/send/send";
import { fakeSendHost } from "../attachments/send/fake_host";

const flush = () => new Promise((r) => setTimeout(r, 0));

describe("\"Файл\" while a video note is being sent", () => {
  it.each([
    { name: "uses the page's chooser while a note is sent", noteSending: true, chooser: 1, picker: 0 },
    { name: "uses the backend's picker otherwise", noteSending: false, chooser: 0, picker: 1 },
  ])("$name", async ({ noteSending, chooser, picker }) => {
    const host = fakeSendHost();
    const choose = vi.fn(async () => [new File([new Uint8Array(10)], "отчёт.pdf", { type: "application/pdf" })]);
    const send = new AttachmentSend(host, { choose, documentsByChooser: () => noteSending });
    const call = vi.spyOn(host, "call");
    send.chooseDocument();
    await flush();
    await flush();
    expect(choose).toHaveBeenCalledTimes(chooser);
    expect(call.mock.calls.filter(([m]) => m === "SendAttachment" || m === "SendAttachmentReply")).toHaveLength(picker);
    send.jobs.dispose();
  });
});
