import { afterEach, describe, expect, it, vi } from "vitest";
import { kBufferRetryMs } from "../../../src/attachments/buffer_loader";
import { settle } from "../fake_backend";
import { attachmentHost, fileId, kFileMethods } from "./attachment_host";

const buffer = (incoming: string[] = [], used = 10, limit = 100) => ({ used, limit, incoming: incoming.map((id) => ({ id, name: "f", size: 1 })), outgoing: [], stickers: [] });
const progress = (id: string, bytes: number, total = 100, extra = {}) => ({ type: "attachmentTransfer", transfer: { id, name: "f.bin", bytes, total, state: "progress", ...extra } });
const ended = (id: string, state: string) => ({ type: "attachmentTransfer", transfer: { id, name: "f.bin", bytes: 0, total: 100, state } });

afterEach(() => {
  vi.useRealTimers();
});

describe("the file connection", () => {
  it.each([
    { name: "live with a file key", state: { fileKey: "k" }, methods: kFileMethods, want: "a1" },
    { name: "live without a file key", state: { fileKey: undefined }, methods: kFileMethods, want: "" },
    { name: "a backend without SendAttachment", state: { fileKey: "k" }, methods: kFileMethods.filter((m) => m !== "SendAttachment"), want: "" },
  ])("is the attempt only when files are offered: $name", ({ state, methods, want }) => {
    const t = attachmentHost(() => null, methods);
    expect(t.model.connection.value).toBe("");
    t.live(state);
    expect(t.model.connection.value).toBe(want);
  });

  it("is the local history's id in local mode, without asking for the buffer", async () => {
    const t = attachmentHost();
    t.state.localSession.value = "local-1";
    t.model.sync();
    await settle();
    expect(t.model.connection.value).toBe("local-1");
    expect(t.model.liveConnection()).toBe("");
    expect(t.backend.calls("AttachmentBuffer")).toEqual([]);
  });

  it("a new attempt resets transfers, pauses, copy statuses and the buffer, and drops the old answers", async () => {
    const id = fileId(1);
    const t = attachmentHost((method, args) => {
      // The new attempt's buffer fails, so anything in it came from the old one.
      if (method === "AttachmentBuffer" && args[0] === "a2") throw "Файловый буфер недоступен";
      if (method === "AttachmentBuffer") return buffer([id]);
      if (method === "LocalAttachmentType") return "image/png";
      return method === "CancelAttachmentTransfer" ? true : null;
    });
    t.live();
    await settle();
    expect(t.backend.calls("AttachmentBuffer")).toEqual([["a1"]]);
    expect(t.model.incoming.value.has(id)).toBe(true);
    t.emit(progress(id, 10));
    t.emit(progress("", 5));
    t.emit({ type: "attachmentCopyStatus", room: "r1", value: fileId(2), status: "available" });
    await t.model.cancelTransfer(fileId(3));
    t.model.paused.value = new Set([fileId(4)]);
    // The next answers come only after the change.
    t.backend.hold();
    t.model.reloadBuffer();
    const type = t.model.localType(id);
    t.setAttempt("a2");
    t.live();
    t.backend.release();
    await settle();
    expect(await type).toBe("");
    expect(t.model.connection.value).toBe("a2");
    expect(t.model.upload.value).toBeNull();
    expect(t.model.downloads.value.size).toBe(0);
    expect(t.model.paused.value.size).toBe(0);
    expect(t.model.copies.value.size).toBe(0);
    // The held answer of a1 came after the reset and is dropped.
    expect(t.backend.calls("AttachmentBuffer").map((a) => a[0])).toEqual(["a1", "a1", "a2"]);
    expect(t.model.buffer.value).toBeNull();
    expect(t.model.incoming.value.size).toBe(0);
    expect(t.notices).toEqual(["Файловый буфер недоступен"]);
  });

  it("a change of account resets too and tells the sending side", () => {
    const t = attachmentHost();
    const resets: number[] = [];
    t.model.onReset(() => resets.push(1));
    t.live();
    t.emit(progress(fileId(1), 1));
    t.live({ subject: "u2" });
    expect(t.model.downloads.value.size).toBe(0);
    expect(resets).toHaveLength(2);
  });

  it("going offline leaves no connection", () => {
    const t = attachmentHost();
    t.model.attach();
    t.live();
    expect(t.model.connection.value).toBe("a1");
    t.state.markOffline();
    expect(t.model.connection.value).toBe("");
    t.model.dispose();
  });
});

describe("the buffer", () => {
  it("reloads on filesChanged and after cancelling a delivery, and a changed incoming list redraws those cards", async () => {
    let answer = buffer([fileId(1), fileId(2)]);
    const t = attachmentHost((method) => (method === "AttachmentBuffer" ? answer : null));
    t.live();
    await settle();
    const before = [1, 2, 3].map((n) => t.model.revision(fileId(n)));
    answer = buffer([fileId(2), fileId(3)]);
    t.emit({ type: "filesChanged" });
    await settle();
    expect(t.backend.calls("AttachmentBuffer")).toHaveLength(2);
    // 1 left, 3 came, 2 stayed.
    expect([1, 2, 3].map((n) => t.model.revision(fileId(n)) - before[n - 1]!)).toEqual([1, 0, 1]);
    await t.model.cancelDelivery(fileId(9));
    await settle();
    expect(t.backend.calls("CancelAttachment")).toEqual([["a1", fileId(9)]]);
    expect(t.backend.calls("AttachmentBuffer")).toHaveLength(3);
  });

  it("a failure shows one notice and is tried again after 30 seconds", async () => {
    vi.useFakeTimers();
    let fail = true;
    const t = attachmentHost((method) => {
      if (method !== "AttachmentBuffer") return null;
      if (fail) throw "Файловый буфер недоступен";
      return buffer([], 100, 100);
    });
    t.live();
    await settle();
    t.emit({ type: "filesChanged" });
    await settle();
    expect(t.notices).toEqual(["Файловый буфер недоступен"]);
    expect(t.model.bufferAnswered.value).toBe(true);
    fail = false;
    await vi.advanceTimersByTimeAsync(kBufferRetryMs);
    expect(t.model.buffer.value?.used).toBe(100);
    expect(t.model.full).toBe(true);
    expect(t.notices).toHaveLength(1);
  });
});

describe("transfers", () => {
  it("tracks the upload and downloads from their events; a stopped download stays paused", async () => {
    const t = attachmentHost();
    t.live();
    const id = fileId(1);
    const other = fileId(2);
    const start = t.model.revision(id);
    t.emit(progress(id, 0));
    t.emit(progress(id, 50));
    t.emit(progress(other, 1));
    t.emit(progress("", 3, 9, { clientTag: "c".repeat(24) }));
    expect(t.model.downloads.value.get(id)?.bytes).toBe(50);
    expect(t.model.upload.value).toMatchObject({ bytes: 3, total: 9, clientTag: "c".repeat(24) });
    // Start and end redraw the card, progress does not.
    expect(t.model.revision(id) - start).toBe(1);
    t.emit(ended(id, "canceled"));
    t.emit(ended(other, "finished"));
    t.emit(ended("", "finished"));
    await settle();
    expect(t.model.revision(id) - start).toBe(2);
    expect(t.model.downloads.value.size).toBe(0);
    expect(t.model.upload.value).toBeNull();
    expect(t.model.paused.value).toEqual(new Set([id]));
    // Only the finished download refreshed the size of the local copies.
    expect(t.backend.calls("LocalAttachmentSize")).toEqual([["u1"]]);
    // Asking for the download again lifts the pause.
    await t.model.download(id);
    expect(t.backend.calls("ResumeAttachmentDownload")).toEqual([["a1", id]]);
    expect(t.model.paused.value.size).toBe(0);
  });

  it.each([
    { name: "refused", answer: () => false, paused: false, notice: [] as string[] },
    { name: "failing", answer: () => { throw "Нет связи"; }, paused: false, notice: ["Нет связи"] },
    { name: "cancelled", answer: () => true, paused: true, notice: [] as string[] },
  ])("cancelling a download that is $name", async ({ answer, paused, notice }) => {
    const id = fileId(1);
    const t = attachmentHost((method) => (method === "CancelAttachmentTransfer" ? answer() : null));
    t.live();
    t.emit(progress(id, 10));
    t.backend.hold();
    const cancel = t.model.cancelTransfer(id);
    expect(t.model.downloads.value.get(id)?.canceling).toBe(true);
    // Progress while cancelling keeps the button waiting.
    t.emit(progress(id, 20));
    expect(t.model.downloads.value.get(id)?.canceling).toBe(true);
    t.backend.release();
    await cancel;
    expect(t.backend.calls("CancelAttachmentTransfer")).toEqual([["a1", id]]);
    expect(t.model.downloads.value.get(id)?.canceling).toBe(paused);
    expect(t.model.paused.value.has(id)).toBe(paused);
    expect(t.notices).toEqual(notice);
  });

  it("cancels the upload with the empty id and never pauses it", async () => {
    const t = attachmentHost((method) => (method === "CancelAttachmentTransfer" ? true : null));
    t.live();
    t.emit(progress("", 10));
    await t.model.cancelTransfer("");
    expect(t.backend.calls("CancelAttachmentTransfer")).toEqual([["a1", ""]]);
    expect(t.model.upload.value?.canceling).toBe(true);
    expect(t.model.paused.value.size).toBe(0);
  });
});

describe("copy statuses", () => {
  it("take only the open chat's and forget other values", () => {
    const t = attachmentHost();
    t.live();
    const id = fileId(1);
    t.emit({ type: "attachmentCopyStatus", room: "elsewhere", value: id, status: "available" });
    expect(t.model.copies.value.size).toBe(0);
    t.emit({ type: "attachmentCopyStatus", room: "r1", value: id, status: "unavailable" });
    expect(t.model.facts(id, 1).copy).toBe("unavailable");
    t.emit({ type: "attachmentCopyStatus", room: "r1", value: id, status: "local" });
    expect(t.model.facts(id, 1).copy).toBe("");
  });

  it("are checked when the server exchanges copies", () => {
    const t = attachmentHost();
    t.live();
    expect(t.model.facts(fileId(1), 1).copies).toBe(false);
    t.live({ attachmentCopies: true });
    expect(t.model.facts(fileId(1), 1).copies).toBe(true);
  });
});

describe("changing the chat", () => {
  it("closes the viewer and forgets the old chat's copy statuses", () => {
    const t = attachmentHost();
    t.model.attach();
    t.live();
    const id = fileId(1);
    t.emit({ type: "attachmentCopyStatus", room: "r1", value: id, status: "available" });
    t.model.viewer.value = { id, name: "a.png", size: 1, url: "", width: 1, height: 1 };
    const revision = t.model.revision(id);
    t.live({ room: "r2" });
    expect(t.model.viewer.value).toBeNull();
    expect(t.model.copies.value.size).toBe(0);
    expect(t.model.revision(id)).toBe(revision + 1);
    t.model.dispose();
  });
});
