import { signal } from "@preact/signals";
import { describe, expect, it } from "vitest";
import type { SendJob } from "../../../src/conversation/send_queue";
import { queueVoice, type VoiceSendHost } from "../../../src/voice_messages/voice_send";

function host(answer: (method: string, args: unknown[]) => unknown, replies = true) {
  const connection = signal("conn-1");
  const calls: { method: string; args: unknown[] }[] = [];
  const jobs: { chat: string; parts: Pick<SendJob, "run" | "skip"> }[] = [];
  const events: string[] = [];
  const h: VoiceSendHost = {
    fileConnection: connection,
    call: async (method, ...args) => {
      calls.push({ method, args });
      return answer(method, args);
    },
    enqueue: (chat, parts) => jobs.push({ chat, parts }),
    attachmentReplies: () => replies,
    dropReply: (chat, id) => events.push(`drop ${chat} ${id}`),
    reloadBuffer: () => events.push("reload"),
    attachmentSent: (id) => events.push(`sent ${id}`),
    bufferNeeded: () => events.push("room"),
  };
  return { h, connection, calls, jobs, events };
}

const ogg = new Blob([new TextEncoder().encode("OggS-voice")], { type: "audio/ogg" });
const id = "0123456789abcdef01234567";

describe("a voice message in the send queue", () => {
  it("waits for its turn, then sends the Base64 with SendVoiceAttachment", async () => {
    const { h, calls, jobs, events } = host(() => id);
    const outcome = queueVoice(h, "room-1", ogg, "");
    expect(jobs.map((j) => j.chat)).toEqual(["room-1"]);
    expect(calls).toEqual([]);
    await jobs[0]!.parts.run();
    expect(await outcome).toEqual({ kind: "sent", id });
    expect(calls).toEqual([{ method: "SendVoiceAttachment", args: ["conn-1", "room-1", btoa("OggS-voice")] }]);
    expect(events).toEqual(["reload", `sent ${id}`]);
  });

  it("answers a reply draft with SendAttachmentReply of kind voice and drops the draft", async () => {
    const { h, calls, jobs, events } = host(() => id);
    const outcome = queueVoice(h, "room-1", ogg, "msg-9");
    await jobs[0]!.parts.run();
    expect(await outcome).toEqual({ kind: "sent", id });
    expect(calls).toEqual([{ method: "SendAttachmentReply", args: ["conn-1", "room-1", "msg-9", "voice", "", ogg.size, btoa("OggS-voice")] }]);
    expect(events).toEqual(["drop room-1 msg-9", "reload", `sent ${id}`]);
  });

  it("sends without the reply where the backend cannot reply with attachments", async () => {
    const { h, calls, jobs } = host(() => id, false);
    const outcome = queueVoice(h, "room-1", ogg, "msg-9");
    await jobs[0]!.parts.run();
    await outcome;
    expect(calls[0]!.method).toBe("SendVoiceAttachment");
  });

  it.each([
    { name: "canceled", answer: () => "canceled", outcome: { kind: "canceled" }, events: [] },
    { name: "an empty answer", answer: () => "", outcome: { kind: "canceled" }, events: [] },
    { name: "a full buffer", answer: () => "full", outcome: { kind: "failed", text: "Для отправки файла нужно освободить место. Удалите стикер, отмените доставку файла или дождитесь получения." }, events: ["room"] },
    {
      name: "a refusal",
      answer: () => Promise.reject("Не удалось прочитать голосовое сообщение Ogg Opus"),
      outcome: { kind: "failed", text: "Не удалось прочитать голосовое сообщение Ogg Opus" },
      events: [],
    },
  ])("reports $name", async ({ answer, outcome, events: expected }) => {
    const { h, jobs, events } = host(answer);
    const result = queueVoice(h, "room-1", ogg, "");
    await jobs[0]!.parts.run();
    expect(await result).toEqual(outcome);
    expect(events).toEqual(expected);
  });

  it("fails without calling when the connection changed before its turn, or the queue skipped it", async () => {
    const changed = host(() => id);
    const first = queueVoice(changed.h, "room-1", ogg, "");
    changed.connection.value = "conn-2";
    await changed.jobs[0]!.parts.run();
    expect(await first).toEqual({ kind: "failed", text: "Нет соединения с сервером" });
    expect(changed.calls).toEqual([]);

    const skipped = host(() => id);
    const second = queueVoice(skipped.h, "room-1", ogg, "");
    skipped.jobs[0]!.parts.skip("Писать в этот чат нельзя");
    expect(await second).toEqual({ kind: "failed", text: "Писать в этот чат нельзя" });
  });
});
