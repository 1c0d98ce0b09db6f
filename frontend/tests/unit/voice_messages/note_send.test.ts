import { signal } from "@preact/signals";
import { describe, expect, it } from "vitest";
import type { Transfer } from "../../../src/attachments/transfer_label";
import type { SendJob } from "../../../src/conversation/send_queue";
import type { ProtocolHandlers } from "../../../src/protocol/events";
import { NoteSender, type NoteSendHost } from "../../../src/voice_messages/note_send";

const id = "0123456789abcdef01234567";

function setup(answer: (url: string, body: Blob) => Response | Promise<Response> = () => new Response(JSON.stringify(id))) {
  const connection = signal("conn-1");
  const account = signal("anna");
  const upload = signal<Transfer | null>(null);
  const jobs: Pick<SendJob, "run" | "skip">[] = [];
  const posted: { url: string; body: Blob; headers: HeadersInit | undefined }[] = [];
  const events: string[] = [];
  let handlers: ProtocolHandlers = {};
  const conversions: Blob[] = [];
  let converting: ((fraction: number) => void) | null = null;
  let finishConversion: (b: Blob) => void = () => {};
  let failConversion: (e: unknown) => void = () => {};
  const host: NoteSendHost = {
    fileConnection: connection,
    account,
    enqueue: (_chat, parts) => jobs.push(parts),
    dropReply: (chat, m) => events.push(`drop ${chat} ${m}`),
    reloadBuffer: () => events.push("reload"),
    attachmentSent: (a) => events.push(`sent ${a}`),
    bufferNeeded: () => events.push("room"),
    notice: (t) => events.push(`notice ${t}`),
    fetch: async (url, init) => {
      posted.push({ url, body: init.body as Blob, headers: init.headers });
      return answer(url, init.body as Blob);
    },
    subscribe: (h) => {
      handlers = h;
      return () => {};
    },
  };
  const sender = new NoteSender(
    host,
    (take, progress) => {
      conversions.push(take);
      converting = progress;
      return new Promise<Blob>((resolve, reject) => {
        finishConversion = resolve;
        failConversion = reject;
      });
    },
    upload,
  );
  return {
    sender,
    connection,
    account,
    upload,
    jobs,
    posted,
    events,
    conversions,
    echo: (tag: string) => handlers.message?.({ mine: true, message: { clientTag: tag } } as never, false),
    progress: (f: number) => converting?.(f),
    finishConversion: (b: Blob) => finishConversion(b),
    failConversion: (e: unknown) => failConversion(e),
  };
}

const mp4 = new Blob([new Uint8Array(300)], { type: "video/mp4" });
const webm = new Blob([new Uint8Array(900)], { type: "video/webm" });
const flush = () => new Promise((r) => setTimeout(r, 0));
const states = (s: NoteSender, chat = "room-1") => s.of(chat).map((p) => `${p.state} ${p.progress}`);

describe("sending video notes", () => {
  it("shows the note at once, consumes the reply draft, and uploads an MP4 take under the note's name", async () => {
    const t = setup();
    const tag = t.sender.queue("room-1", { blob: mp4, convert: false }, "msg-3");
    expect(states(t.sender)).toEqual(["queued 0"]);
    expect(t.events).toEqual(["drop room-1 msg-3"]);
    const run = t.jobs[0]!.run();
    expect(states(t.sender)).toEqual(["uploading 0"]);
    t.upload.value = { id: "", name: "Кружочек.mervik.mp4", bytes: 150, total: 300, state: "progress", clientTag: tag, canceling: false };
    expect(states(t.sender)).toEqual(["uploading 50"]);
    await run;
    const url = new URL(t.posted[0]!.url, "http://page/");
    expect(url.pathname).toBe("/document");
    expect(Object.fromEntries(url.searchParams)).toEqual({ session: "conn-1", room: "room-1", name: "Кружочек.mervik.mp4", size: "300", clientTag: tag, replyTo: "msg-3" });
    expect(t.posted[0]!.body).toBe(mp4);
    expect(t.conversions).toEqual([]);
    expect(states(t.sender)).toEqual(["sent 100"]);
    expect(t.events.slice(1)).toEqual(["reload", `sent ${id}`]);
    // Its message arrives: the history shows it, the entry goes.
    t.echo(tag);
    expect(states(t.sender)).toEqual([]);
  });

  it("converts a WebM take with progress, and a retry after a failed upload sends the same MP4 without converting again", async () => {
    let refuse = true;
    const t = setup(() => (refuse ? new Response("Сервер недоступен", { status: 502 }) : new Response(JSON.stringify(id))));
    const tag = t.sender.queue("room-1", { blob: webm, convert: true }, "");
    const run = t.jobs[0]!.run();
    expect(states(t.sender)).toEqual(["converting 0"]);
    t.progress(0.425);
    expect(states(t.sender)).toEqual(["converting 42"]);
    const converted = new Blob([new Uint8Array(200)], { type: "video/mp4" });
    t.finishConversion(converted);
    await run;
    expect(t.conversions).toEqual([webm]);
    expect(t.posted[0]!.body).toBe(converted);
    expect(states(t.sender)).toEqual(["failed 0"]);
    expect(t.events).toEqual(["notice Сервер недоступен"]);
    refuse = false;
    t.sender.retry(tag);
    expect(states(t.sender)).toEqual(["queued 0"]);
    await t.jobs[1]!.run();
    expect(t.conversions).toHaveLength(1);
    expect(t.posted[1]!.body).toBe(converted);
    expect(states(t.sender)).toEqual(["sent 100"]);
  });

  it("fails a conversion with its text and can be removed", async () => {
    const t = setup();
    const tag = t.sender.queue("room-1", { blob: webm, convert: true }, "");
    const run = t.jobs[0]!.run();
    t.failConversion("Не удалось подготовить кружочек");
    await run;
    expect(states(t.sender)).toEqual(["failed 0"]);
    expect(t.events).toEqual(["notice Не удалось подготовить кружочек"]);
    expect(t.posted).toEqual([]);
    t.sender.remove(tag);
    expect(states(t.sender)).toEqual([]);
  });

  it.each([
    { name: "canceled", answer: "canceled", states: [], events: [] },
    { name: "a full buffer", answer: "full", states: ["failed 0"], events: ["room", "notice Для отправки файла нужно освободить место. Удалите стикер, отмените доставку файла или дождитесь получения."] },
  ])("handles $name", async ({ answer, states: expected, events }) => {
    const t = setup(() => new Response(JSON.stringify(answer)));
    t.sender.queue("room-1", { blob: mp4, convert: false }, "");
    await t.jobs[0]!.run();
    expect(states(t.sender)).toEqual(expected);
    expect(t.events).toEqual(events);
  });

  it("counts a note as sent when its message came though its upload failed", async () => {
    const t = setup(() => new Response("обрыв", { status: 500 }));
    const tag = t.sender.queue("room-1", { blob: mp4, convert: false }, "");
    const run = t.jobs[0]!.run();
    t.echo(tag);
    await run;
    expect(states(t.sender)).toEqual([]);
    expect(t.events).toEqual([]);
  });

  it("tells waiting notes the connection ended, and forgets everything with another account", async () => {
    const t = setup();
    t.sender.queue("room-1", { blob: mp4, convert: false }, "");
    t.connection.value = "conn-2";
    expect(states(t.sender)).toEqual(["failed 0"]);
    // The abandoned turn does nothing when it comes.
    await t.jobs[0]!.run();
    expect(t.posted).toEqual([]);
    t.sender.queue("room-2", { blob: mp4, convert: false }, "");
    t.account.value = "boris";
    expect(t.sender.pending.value).toEqual([]);
    await flush();
  });
});
