// A send host for the attachment tests: a real one-at-a-time send queue that checks the chat's
// writability and the connection like the page's, bound methods answered by the test, and a
// record of everything the sending side asked of the page.

import { signal, type Signal } from "@preact/signals";
import { vi } from "vitest";
import { SendQueue, type SendJob } from "../../../../src/conversation/send_queue";
import type { ProtocolHandlers } from "../../../../src/protocol/events";
import type { SendHost } from "../../../../src/attachments/send/host";

export interface FakeSendHost extends SendHost {
  readonly fileConnection: Signal<string>;
  readonly account: Signal<string>;
  readonly chat: Signal<string>;
  readonly queue: SendQueue;
  readonly log: string[];
  readonly notices: string[];
  readonly handlers: ProtocolHandlers[];
  writableChats: Set<string>;
  full: boolean;
  reply: { chat: string; messageId: string } | null;
  // Answers a bound method call; a thrown string rejects it.
  answer: (method: string, args: unknown[]) => unknown;
  // Answers a POST to "document".
  respond: (url: string, init: RequestInit) => Response | Promise<Response>;
}

export function fakeSendHost(): FakeSendHost {
  const log: string[] = [];
  const notices: string[] = [];
  const handlers: ProtocolHandlers[] = [];
  const host: FakeSendHost = {
    fileConnection: signal("attempt-1"),
    account: signal("u1"),
    chat: signal("dm-1"),
    queue: new SendQueue((job) => (host.writableChats.has((job as SendJob & { chat: string }).chat) ? "" : "Отправка в этот чат недоступна")),
    log,
    notices,
    handlers,
    writableChats: new Set(["dm-1", "r1"]),
    full: false,
    reply: null,
    answer: () => "0123456789abcdef01234567",
    respond: () => new Response(JSON.stringify("fedcba9876543210fedcba98"), { status: 200 }),
    localMode: () => false,
    writable: (chat) => host.writableChats.has(chat),
    modesOffered: () => true,
    pollsOffered: () => false,
    openPoll: () => log.push("poll editor"),
    attachmentReplies: () => true,
    bufferFull: () => host.full,
    reloadBuffer: () => log.push("reload buffer"),
    bufferNeeded: () => log.push("buffer hint"),
    openFilesTab: () => log.push("files tab"),
    attachmentSent: (id) => log.push(`redraw ${id}`),
    replyDraft: (chat) => (host.reply && host.reply.chat === chat ? host.reply.messageId : ""),
    dropReply: (chat, id) => {
      if (host.reply && host.reply.chat === chat && host.reply.messageId === id) host.reply = null;
    },
    notice: (text) => notices.push(text),
    call: vi.fn(async (method: string, ...args: unknown[]) => {
      log.push(`call ${method}`);
      return host.answer(method, args);
    }),
    enqueue: (chat, parts) => host.queue.add({ kind: "attachment", chat, ...parts } as SendJob),
    beginActivity: (kind) => log.push(`begin ${kind}`),
    finishActivity: (kind) => log.push(`finish ${kind}`),
    subscribe: (h) => {
      handlers.push(h);
      return () => handlers.splice(handlers.indexOf(h), 1);
    },
    fetch: vi.fn(async (url: string, init: RequestInit) => {
      log.push(`post ${(init.body as File).name ?? "blob"}`);
      return host.respond(url, init);
    }),
  };
  return host;
}

// Lets queued jobs and their answers run.
export async function flush(): Promise<void> {
  for (let i = 0; i < 30; i++) await Promise.resolve();
}

// A file of `size` bytes without holding them (the sending side reads only name, type, size
// until the upload, which the fake host does not read).
export function sizedFile(name: string, type: string, size: number): File {
  const file = new File(["x"], name, { type });
  Object.defineProperty(file, "size", { value: size });
  return file;
}

// The server echoing an own message that carries `tag`.
export function echo(host: FakeSendHost, tag: string, via: "message" | "history" = "message"): void {
  const message = { mine: true, clientTag: tag };
  for (const h of [...host.handlers]) {
    if (via === "message") h.message?.({ mine: true, message } as never, false);
    else h.history?.({ messages: [message] } as never, false);
  }
}
