// An attachment host for tests: a real client state driven by "state" snapshots, a connection
// attempt whose id the test sets, a fake backend and the notices and commands the feature gave.

import { signal } from "@preact/signals";
import { available, type Feature } from "../../../src/capabilities";
import type { Command } from "../../../src/commands";
import { noticeText } from "../../../src/notice";
import type { ConnectionSession } from "../../../src/session";
import { ClientState } from "../../../src/state/client";
import { AttachmentModel } from "../../../src/attachments/model";
import type { AttachmentViewHost } from "../../../src/attachments/view_host";
import type { Runtime } from "../../../src/runtime";
import { FakeBackend, type Handler } from "../fake_backend";

export const kFileMethods = [
  "SendAttachment",
  "AttachmentBuffer",
  "LocalAttachmentType",
  "ResumeAttachmentDownload",
  "CancelAttachmentTransfer",
  "CancelAttachment",
  "SaveAttachment",
  "LocalAttachmentSize",
  "ClearLocalAttachments",
  "MediaCacheSize",
  "ClearMediaCache",
];

export const fileId = (n: number) => n.toString(16).padStart(24, "0");

export function attachmentHost(handler: Handler = () => null, methods = kFileMethods) {
  const backend = new FakeBackend(handler, methods);
  const state = new ClientState({ get: () => undefined, set: () => undefined, remove: () => undefined });
  let attempt = "a1";
  const session = { get id() { return attempt; } } as unknown as ConnectionSession;
  const notices: string[] = [];
  const commands: Command[] = [];
  const base = {
    state,
    session,
    bridge: backend.bridge,
    notice: { show: (e: unknown) => void notices.push(noticeText(e)) },
    can: (f: Feature) => available(f, (m) => backend.bridge.has(m)),
    send: (c: Command) => void commands.push(c),
    modals: signal<string[]>([]),
    dialogError: signal(""),
    frameless: signal(false),
    maximised: signal(false),
    runtime: {} as Runtime,
    refreshMaximised: () => Promise.resolve(),
  };
  const model = new AttachmentModel(base);
  const host: AttachmentViewHost = { ...base, attachments: model };
  // A live "state" of account `subject` with files offered (or not), on the current attempt.
  const live = (extra: Record<string, unknown> = {}) => {
    state.apply({ type: "state", subject: "u1", room: "r1", rooms: [{ id: "c1", name: "Клуб", rooms: [{ id: "r1", name: "Кино" }] }], fileKey: "k", ...extra }, false);
    model.sync();
  };
  return {
    backend,
    state,
    model,
    host,
    notices,
    commands,
    live,
    setAttempt: (id: string) => (attempt = id),
    emit: (event: Record<string, unknown>) => model.handle(event, false),
  };
}
