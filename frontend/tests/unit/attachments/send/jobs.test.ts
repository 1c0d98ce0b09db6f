// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from "vitest";
import { AttachmentSend } from "../../../../src/attachments/send/send";
import type { PreparedFile } from "../../../../src/attachments/send/jobs";
import { kSendTexts } from "../../../../src/attachments/send/texts";
import { newJobTag } from "../../../../src/attachments/send/tag";
import { echo, fakeSendHost, flush, sizedFile, type FakeSendHost } from "./fake_host";

const kId = "0123456789abcdef01234567";
let sends: AttachmentSend[] = [];

function setUp(prepareImage?: (file: File) => Promise<PreparedFile>) {
  const host = fakeSendHost();
  const send = new AttachmentSend(host, {
    prepareImage: prepareImage ?? (async (file) => ({ kind: "image", name: file.name.replace(/\.\w+$/, ".jpg"), base64: "QUJD" })),
    choose: async () => [],
  });
  sends.push(send);
  return { host, send };
}

// Sends one document and lets its turn come.
async function sendDocument(host: FakeSendHost, send: AttachmentSend, name = "report.pdf"): Promise<string> {
  await send.sendFiles([sizedFile(name, "application/pdf", 10)]);
  await flush();
  const [, init] = vi.mocked(host.fetch).mock.calls.at(-1)!;
  void init;
  const url = vi.mocked(host.fetch).mock.calls.at(-1)![0];
  return new URL(url, "http://127.0.0.1/").searchParams.get("clientTag")!;
}

afterEach(() => {
  for (const s of sends) s.jobs.dispose();
  sends = [];
});

describe("a job's tag", () => {
  it("is 24 hex digits from 12 random bytes", () => {
    const tag = newJobTag((bytes) => {
      expect(bytes.length).toBe(12);
      bytes.set([0, 1, 2, 15, 16, 171, 205, 239, 255, 128, 127, 9]);
      return bytes;
    });
    expect(tag).toBe("0001020f10abcdefff807f09");
    expect(newJobTag()).toMatch(/^[0-9a-f]{24}$/);
    expect(newJobTag()).not.toBe(newJobTag());
  });
});

describe("the send result", () => {
  it("an attachment id marks the job sent, drops the reply draft it used, redraws and reloads", async () => {
    const { host, send } = setUp();
    host.reply = { chat: "dm-1", messageId: "m5" };
    host.answer = (method, args) => {
      expect(method).toBe("SendChatImage");
      expect(args).toEqual(["attempt-1", "dm-1", "cat.jpg", "QUJD", expect.stringMatching(/^[0-9a-f]{24}$/), "m5"]);
      return kId;
    };
    await send.sendFiles([sizedFile("cat.png", "image/png", 1000)]);
    await flush();
    expect(host.reply).toBeNull();
    expect(host.log).toEqual(["call SendChatImage", "reload buffer", `redraw ${kId}`]);
    expect(send.jobs.failures.value).toEqual([]);
  });

  it.each(["", "canceled"])("%j ends the job quietly", async (result) => {
    const { host, send } = setUp();
    host.reply = { chat: "dm-1", messageId: "m5" };
    host.respond = () => new Response(JSON.stringify(result));
    await sendDocument(host, send);
    expect(host.notices).toEqual([]);
    expect(send.jobs.failures.value).toEqual([]);
    expect(host.reply).not.toBeNull();
    expect(host.log).not.toContain("reload buffer");
  });

  it("\"full\" fails the job with a row, shows the buffer hint and opens the files tab", async () => {
    const { host, send } = setUp();
    host.respond = () => new Response(JSON.stringify("full"));
    await sendDocument(host, send);
    expect(host.log).toEqual(["post report.pdf", "buffer hint", "files tab"]);
    expect(send.jobs.failures.value.map((f) => f.name)).toEqual(["report.pdf"]);
    expect(host.notices).toEqual([kSendTexts.bufferFull]);
  });

  it("an error fails the job with a notice and a row; retry sends the same file under the same tag", async () => {
    const { host, send } = setUp();
    host.respond = () => new Response("Файл слишком большой", { status: 413 });
    const tag = await sendDocument(host, send);
    expect(host.notices).toEqual(["Файл слишком большой"]);
    expect(send.jobs.failures.value).toEqual([{ tag, chat: "dm-1", name: "report.pdf" }]);
    host.respond = () => new Response(JSON.stringify(kId));
    send.jobs.retry(tag);
    expect(send.jobs.failures.value).toEqual([]);
    await flush();
    const urls = vi.mocked(host.fetch).mock.calls.map(([url]) => new URL(url, "http://127.0.0.1/").searchParams.get("clientTag"));
    expect(urls).toEqual([tag, tag]);
    expect(send.jobs.failures.value).toEqual([]);
    expect(host.log).toContain(`redraw ${kId}`);
  });

  it("\"Убрать\" forgets a failed job", async () => {
    const { host, send } = setUp();
    host.respond = () => new Response("нет", { status: 500 });
    const tag = await sendDocument(host, send);
    send.jobs.dismiss(tag);
    expect(send.jobs.failures.value).toEqual([]);
    send.jobs.retry(tag);
    await flush();
    expect(host.fetch).toHaveBeenCalledTimes(1);
  });

  it.each(["message", "history"] as const)("a job whose message arrives by %j counts as sent though its upload failed", async (via) => {
    const { host, send } = setUp();
    host.reply = { chat: "dm-1", messageId: "m5" };
    host.respond = () => new Response("Сервер не ответил", { status: 502 });
    const tag = await sendDocument(host, send);
    expect(send.jobs.failures.value).toHaveLength(1);
    echo(host, "ffffffffffffffffffffffff", via);
    expect(send.jobs.failures.value).toHaveLength(1);
    echo(host, tag, via);
    expect(send.jobs.failures.value).toEqual([]);
    expect(host.reply).toBeNull();
    expect(host.log).toContain("reload buffer");
  });

  it("an echo before the upload's answer redraws the attachment once the answer names it", async () => {
    const { host, send } = setUp();
    let answer!: (r: Response) => void;
    host.respond = () => new Promise<Response>((resolve) => (answer = resolve));
    await send.sendFiles([sizedFile("clip.mp4", "video/mp4", 3)]);
    await flush();
    const tag = new URL(vi.mocked(host.fetch).mock.calls[0]![0], "http://127.0.0.1/").searchParams.get("clientTag")!;
    echo(host, tag);
    // The card drawn for the echo found no local copy yet; the upload stores it before answering.
    expect(host.log).not.toContain(`redraw ${kId}`);
    answer(new Response(JSON.stringify(kId), { status: 200 }));
    await flush();
    expect(host.log.filter((l) => l === `redraw ${kId}`)).toHaveLength(1);
    expect(host.log.filter((l) => l === "reload buffer")).toHaveLength(1);
    expect(send.jobs.failures.value).toEqual([]);
  });

  it("an echo before the upload's error keeps the job sent", async () => {
    const { host, send } = setUp();
    let answer!: (r: Response) => void;
    host.respond = () => new Promise<Response>((resolve) => (answer = resolve));
    await send.sendFiles([sizedFile("a.pdf", "application/pdf", 3)]);
    await flush();
    const tag = new URL(vi.mocked(host.fetch).mock.calls[0]![0], "http://127.0.0.1/").searchParams.get("clientTag")!;
    echo(host, tag);
    answer(new Response("обрыв", { status: 500 }));
    await flush();
    expect(send.jobs.failures.value).toEqual([]);
    expect(host.notices).toEqual([]);
  });
});

describe("the backend's picker", () => {
  it.each([
    ["without a reply", null, true, ["SendAttachment", ["attempt-1", "dm-1"]]],
    ["with a reply", { chat: "dm-1", messageId: "m9" }, true, ["SendAttachmentReply", ["attempt-1", "dm-1", "m9", "picker", "", 0, ""]]],
    ["with a reply the backend cannot attach", { chat: "dm-1", messageId: "m9" }, false, ["SendAttachment", ["attempt-1", "dm-1"]]],
  ] as const)("\"Файл\" %s", async (_name, reply, replies, [method, args]) => {
    const { host, send } = setUp();
    host.reply = reply === null ? null : { ...reply };
    host.attachmentReplies = () => replies;
    send.chooseDocument();
    await flush();
    expect(host.call).toHaveBeenCalledWith(method, ...args);
    expect(host.log.slice(0, 3)).toEqual(["begin file", `call ${method}`, "finish file"]);
  });

  it("a picker that fails leaves a notice and no row (there is no file to retry)", async () => {
    const { host, send } = setUp();
    host.answer = () => {
      throw "Файловый буфер недоступен";
    };
    send.chooseDocument();
    await flush();
    expect(host.notices).toEqual(["Файловый буфер недоступен"]);
    expect(send.jobs.failures.value).toEqual([]);
  });
});

describe("choosing files", () => {
  it("sends a pasted GIF as a file, not as a compressed image", async () => {
    const prepare = vi.fn(async (): Promise<PreparedFile> => ({ kind: "image", name: "x.jpg", base64: "" }));
    const { host, send } = setUp(prepare);
    const gif = sizedFile("anim.gif", "image/gif", 5000);
    const other = { kind: "string", type: "text/plain", getAsFile: () => null };
    const event = { target: null, clipboardData: { items: [other, { kind: "file", type: "image/gif", getAsFile: () => gif }] }, preventDefault: vi.fn() };
    send.paste(event as unknown as ClipboardEvent);
    await flush();
    expect(event.preventDefault).toHaveBeenCalled();
    expect(prepare).not.toHaveBeenCalled();
    expect(host.call).not.toHaveBeenCalledWith("SendChatImage", expect.anything());
    expect(vi.mocked(host.fetch).mock.calls.map(([, init]) => init.body)).toEqual([gif]);
  });

  it("leaves pasted text and pastes into other fields alone", async () => {
    const { host, send } = setUp();
    const search = document.createElement("input");
    const png = sizedFile("a.png", "image/png", 5);
    const text = { target: null, clipboardData: { items: [{ kind: "string", type: "text/plain", getAsFile: () => null }] }, preventDefault: vi.fn() };
    const field = { target: search, clipboardData: { items: [{ kind: "file", type: "image/png", getAsFile: () => png }] }, preventDefault: vi.fn() };
    send.paste(text as unknown as ClipboardEvent);
    send.paste(field as unknown as ClipboardEvent);
    await flush();
    expect(text.preventDefault).not.toHaveBeenCalled();
    expect(field.preventDefault).not.toHaveBeenCalled();
    expect(host.log).toEqual([]);
  });

  it("sends three dropped files in order until the second, over 100 MiB, stops the run", async () => {
    const { host, send } = setUp();
    const files = [sizedFile("one.pdf", "application/pdf", 10), sizedFile("two.iso", "", 104_857_601), sizedFile("three.pdf", "application/pdf", 10)];
    const drop = { dataTransfer: { types: ["Files"], items: files.map(() => ({ kind: "file", webkitGetAsEntry: () => ({ isDirectory: false }) })), files }, preventDefault: vi.fn() };
    send.drop(drop as unknown as DragEvent);
    await flush();
    expect(vi.mocked(host.fetch).mock.calls.map(([, init]) => (init.body as File).name)).toEqual(["one.pdf"]);
    expect(host.notices).toEqual([kSendTexts.documentTooLarge]);
  });

  it("a file of exactly 100 MiB is still sent", async () => {
    const { host, send } = setUp();
    await send.sendFiles([sizedFile("max.bin", "", 104_857_600)]);
    await flush();
    expect(host.fetch).toHaveBeenCalledTimes(1);
  });

  it("refuses a dropped folder", async () => {
    const { host, send } = setUp();
    const files = [sizedFile("photos", "", 4096)];
    const drop = { dataTransfer: { types: ["Files"], items: [{ kind: "file", webkitGetAsEntry: () => ({ isDirectory: true }) }], files }, preventDefault: vi.fn() };
    send.drop(drop as unknown as DragEvent);
    await flush();
    expect(host.notices).toEqual([kSendTexts.folderDropped]);
    expect(host.fetch).not.toHaveBeenCalled();
  });

  it("refuses an image source above 30 MiB, and one the browser cannot open", async () => {
    const { host, send } = setUp(async () => {
      throw kSendTexts.imageUnreadable;
    });
    await send.sendFiles([sizedFile("huge.jpg", "image/jpeg", 31_457_281)]);
    await send.sendFiles([sizedFile("broken.png", "image/png", 10)]);
    await flush();
    expect(host.notices).toEqual([kSendTexts.sourceTooLarge, kSendTexts.imageUnreadable]);
    expect(host.call).not.toHaveBeenCalled();
  });

  it("opens the files tab instead while the buffer is full", async () => {
    const { host, send } = setUp();
    host.full = true;
    send.openAttach();
    await send.sendFiles([sizedFile("a.pdf", "application/pdf", 1)]);
    expect(send.modesOpen.value).toBe(false);
    expect(host.log).toEqual(["files tab", "files tab"]);
    host.full = false;
    send.openAttach();
    expect(send.modesOpen.value).toBe(true);
  });

  it("shows the photo activity while the image chooser is open", async () => {
    const host = fakeSendHost();
    let pick!: (files: File[]) => void;
    const send = new AttachmentSend(host, { choose: () => new Promise((resolve) => (pick = resolve)), prepareImage: async () => ({ kind: "image", name: "a.jpg", base64: "" }) });
    sends.push(send);
    const done = send.chooseImages();
    await flush();
    expect(host.log).toEqual(["begin photo"]);
    pick([sizedFile("a.png", "image/png", 3)]);
    await done;
    await flush();
    expect(host.log.slice(0, 3)).toEqual(["begin photo", "finish photo", "call SendChatImage"]);
  });
});

describe("the queue", () => {
  it("skips a job whose chat is no longer writable when its turn comes, keeping a row", async () => {
    const { host, send } = setUp();
    let release!: () => void;
    host.queue.add({ kind: "text", chat: "dm-1", run: () => new Promise<void>((r) => (release = r)), skip: () => undefined } as never);
    await send.sendFiles([sizedFile("a.pdf", "application/pdf", 1)]);
    host.writableChats.delete("dm-1");
    release();
    await flush();
    expect(host.fetch).not.toHaveBeenCalled();
    expect(host.notices).toEqual(["Отправка в этот чат недоступна"]);
    expect(send.jobs.failures.value.map((f) => f.name)).toEqual(["a.pdf"]);
  });

  it("abandons queued jobs when the file connection changes, and everything with the account", async () => {
    const { host, send } = setUp();
    host.respond = () => new Response("нет", { status: 500 });
    await sendDocument(host, send, "failed.pdf");
    let release!: () => void;
    host.queue.add({ kind: "text", chat: "dm-1", run: () => new Promise<void>((r) => (release = r)), skip: () => undefined } as never);
    await send.sendFiles([sizedFile("waiting.pdf", "application/pdf", 1)]);
    host.fileConnection.value = "attempt-2";
    release();
    await flush();
    expect(host.fetch).toHaveBeenCalledTimes(1);
    expect(host.notices.at(-1)).toBe(kSendTexts.noConnection);
    // Both keep their rows and go again on the new connection, once each.
    expect(send.jobs.failures.value.map((f) => f.name)).toEqual(["failed.pdf", "waiting.pdf"]);
    host.respond = () => new Response(JSON.stringify(kId));
    for (const row of send.jobs.failures.value) send.jobs.retry(row.tag);
    await flush();
    expect(vi.mocked(host.fetch).mock.calls.map(([url]) => new URL(url, "http://127.0.0.1/").searchParams.get("session"))).toEqual(["attempt-1", "attempt-2", "attempt-2"]);
    expect(send.jobs.failures.value).toEqual([]);
    host.respond = () => new Response("нет", { status: 500 });
    await send.sendFiles([sizedFile("later.pdf", "application/pdf", 1)]);
    await flush();
    expect(send.jobs.failures.value).toHaveLength(1);
    host.account.value = "u2";
    expect(send.jobs.failures.value).toEqual([]);
  });

});
