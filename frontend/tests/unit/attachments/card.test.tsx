// @vitest-environment jsdom
import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, it } from "vitest";
import { AttachmentCard } from "../../../src/attachments/card";
import { ImageViewer } from "../../../src/attachments/image_viewer";
import { step } from "../page_step";
import type { ViewedImage } from "../../../src/attachments/model";
import { attachmentHost, fileId, kFileMethods } from "./attachment_host";

afterEach(() => {
  document.body.innerHTML = "";
});

type File = { id: string; name: string; size: number; kind: string };

// A card of `file` on a live connection whose local copy has the type `types[id]` ("" none).
// The pictures whose menu the card asked for, with the points.
async function drawCard(file: File, types: Record<string, string>, extra: Record<string, unknown> = {}, methods = kFileMethods) {
  const t = attachmentHost((method, args) => {
    if (method === "LocalAttachmentType") return types[args[1] as string] ?? "";
    if (method === "AttachmentBuffer") return { used: 0, limit: 10, incoming: [], outgoing: [], stickers: [] };
    return null;
  }, methods);
  t.live(extra);
  const root = document.createElement("div");
  document.body.appendChild(root);
  const menus: [ViewedImage, number, number][] = [];
  await step(() =>
    render(
      <>
        <AttachmentCard attachments={t.model} file={file} onImageMenu={(image, x, y) => menus.push([image, x, y])} />
        <ImageViewer page={t.host} />
      </>,
      root,
    ),
  );
  // The card asks for its copy from an effect, which runs when the first step ends.
  await step();
  const emitNow = async (e: Record<string, unknown>) => {
    await step(() => t.emit(e));
    await step();
  };
  return { ...t, root, emitNow, menus };
}

const id = fileId(7);
const text = (root: Element, selector: string) => root.querySelector(selector)?.textContent ?? null;

describe("an attachment card", () => {
  it("a document without a copy offers the download once a copy is available, and redraws when it arrived", async () => {
    const types: Record<string, string> = {};
    const c = await drawCard({ id, name: "отчёт.pdf", size: 1536, kind: "document" }, types, { attachmentCopies: true });
    expect(text(c.root, ".attachment-title")).toBe("отчёт.pdf");
    expect(text(c.root, ".attachment-size")).toBe("1,5 КБ");
    expect(text(c.root, ".attachment-status")).toBe("Проверка доступности…");
    expect(c.root.querySelector(".attachment-download")).toBeNull();
    expect(c.root.querySelector(".attachment-save")).toBeNull();
    await c.emitNow({ type: "attachmentCopyStatus", room: "r1", value: id, status: "available" });
    expect(c.root.querySelector(".attachment-status")).toBeNull();
    await step(() => c.root.querySelector<HTMLButtonElement>(".attachment-download")!.click());
    expect(c.backend.calls("ResumeAttachmentDownload")).toEqual([["a1", id]]);
    await c.emitNow({ type: "attachmentTransfer", transfer: { id, name: "отчёт.pdf", bytes: 0, total: 1536, state: "progress" } });
    expect(text(c.root, ".attachment-status")).toBe("Скачивание…");
    expect(c.root.querySelector(".attachment-download")).toBeNull();
    types[id] = "application/pdf";
    await c.emitNow({ type: "attachmentTransfer", transfer: { id, name: "отчёт.pdf", bytes: 0, total: 1536, state: "finished" } });
    expect(c.root.querySelector(".attachment-status")).toBeNull();
    await step(() => c.root.querySelector<HTMLButtonElement>(".attachment-save")!.click());
    expect(c.backend.calls("SaveAttachment")).toEqual([["a1", id, "отчёт.pdf"]]);
  });

  it("a cancelled download offers it again", async () => {
    const c = await drawCard({ id, name: "big.zip", size: 5, kind: "document" }, {});
    await c.emitNow({ type: "attachmentTransfer", transfer: { id, name: "big.zip", bytes: 0, total: 5, state: "progress" } });
    await c.emitNow({ type: "attachmentTransfer", transfer: { id, name: "big.zip", bytes: 0, total: 5, state: "canceled" } });
    expect(text(c.root, ".attachment-status")).toBe("Скачивание отменено");
    expect(text(c.root, ".attachment-download")).toBe("Скачать снова");
  });

  it("an image copy is a preview that keeps its box while loading, asks for the message's menu and opens the viewer", async () => {
    const c = await drawCard({ id, name: "кот.png", size: 2048, kind: "image" }, { [id]: "image/png" });
    const button = c.root.querySelector<HTMLButtonElement>(".attachment-image")!;
    expect(button.classList.contains("skeleton")).toBe(true);
    const img = button.querySelector("img")!;
    expect(img.getAttribute("src")).toBe(`/attachment-preview/${id}?session=a1`);
    const rightClick = () => {
      const e = new MouseEvent("contextmenu", { bubbles: true, cancelable: true, clientX: 5, clientY: 7 });
      const outside: Event[] = [];
      const listen = (ev: Event) => outside.push(ev);
      c.root.addEventListener("contextmenu", listen);
      button.dispatchEvent(e);
      c.root.removeEventListener("contextmenu", listen);
      return { prevented: e.defaultPrevented, bubbled: outside.length > 0 };
    };
    // Before the picture loaded its dimensions are not known.
    expect(rightClick()).toEqual({ prevented: true, bubbled: false });
    Object.defineProperty(img, "naturalWidth", { value: 640 });
    Object.defineProperty(img, "naturalHeight", { value: 480 });
    await step(() => img.dispatchEvent(new Event("load")));
    expect(button.classList.contains("skeleton")).toBe(false);
    expect(rightClick()).toEqual({ prevented: true, bubbled: false });
    const url = `/attachment-preview/${id}?session=a1`;
    expect(c.menus).toEqual([
      [{ id, name: "кот.png", size: 2048, url, width: 0, height: 0 }, 5, 7],
      [{ id, name: "кот.png", size: 2048, url, width: 640, height: 480 }, 5, 7],
    ]);
    // The card draws no menu of its own.
    expect(c.root.querySelector("[role=menu]")).toBeNull();
    await step(() => button.click());
    const viewer = c.root.querySelector("#image-viewer")!;
    expect(viewer.querySelector("img")?.getAttribute("src")).toBe(`/attachment-preview/${id}?session=a1`);
    await step(() => viewer.querySelector("img")!.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true })));
    expect(text(viewer, ".image-menu button")).toBe("Загрузить как…");
    expect(text(viewer, ".image-menu .image-size")).toBe("2 КБ · 640 × 480 пикс.");
  });

  it("without saving leaves the right click to the message", async () => {
    const c = await drawCard({ id, name: "кот.png", size: 2048, kind: "image" }, { [id]: "image/png" }, {}, kFileMethods.filter((m) => m !== "SaveAttachment"));
    const e = new MouseEvent("contextmenu", { bubbles: true, cancelable: true });
    let bubbled = false;
    c.root.addEventListener("contextmenu", () => (bubbled = true));
    c.root.querySelector(".attachment-image")!.dispatchEvent(e);
    expect({ prevented: e.defaultPrevented, bubbled }).toEqual({ prevented: false, bubbled: true });
    expect(c.menus).toEqual([]);
  });

  it.each([
    { name: "an image with a non-image copy", file: { kind: "image", name: "a.png" }, type: "application/pdf", missing: "Изображение недоступно", title: "a.png" },
    { name: "a voice message with a non-audio copy", file: { kind: "voice", name: "v.ogg" }, type: "image/png", missing: "Запись недоступна", title: "Голосовое сообщение" },
    { name: "a video note that is not MP4", file: { kind: "document", name: "Кружочек.mervik.mp4" }, type: "video/webm", missing: "Кружочек недоступен", title: "Кружочек" },
  ])("$name says it is unavailable", async ({ file, type, missing, title }) => {
    const c = await drawCard({ id, size: 10, ...file }, { [id]: type });
    expect(text(c.root, ".attachment-title")).toBe(title);
    expect(text(c.root, ".attachment-status.unavailable")).toBe(missing);
    expect(c.root.querySelector("img, video, audio")).toBeNull();
  });

  it.each([
    { name: "an MP4 document", file: { kind: "document", name: "clip.mp4" }, type: "video/mp4", element: "video.attachment-video" },
    { name: "a GIF document", file: { kind: "document", name: "fun.gif" }, type: "image/gif", element: ".attachment-image img" },
    { name: "an audio document", file: { kind: "document", name: "song.mp3" }, type: "audio/mpeg", element: ".attachment-audio audio" },
    { name: "a voice message", file: { kind: "voice", name: "v.ogg" }, type: "audio/ogg", element: ".attachment-audio audio" },
    { name: "a video note", file: { kind: "document", name: "Кружочек.mervik.mp4" }, type: "video/mp4", element: "mervik-video-note video" },
  ])("$name gets its player", async ({ file, type, element }) => {
    const c = await drawCard({ id, size: 10, ...file }, { [id]: type });
    expect(c.root.querySelector(element)?.getAttribute("src")).toBe(`/attachment-preview/${id}?session=a1`);
  });

  it("without a file connection says only that a download waits", async () => {
    const c = await drawCard({ id, name: "a.bin", size: 10, kind: "document" }, {}, { fileKey: undefined });
    expect(c.root.querySelector(".attachment-status")).toBeNull();
    expect(c.backend.calls("LocalAttachmentType")).toEqual([]);
  });
});

describe("clearing the local copies", () => {
  it("closes the viewer and returns players to titles before the copies go", async () => {
    let cleared = false;
    const t = attachmentHost((method) => {
      if (method === "LocalAttachmentType") return cleared ? "" : "video/mp4";
      if (method === "ClearLocalAttachments") cleared = true;
      if (method === "LocalAttachmentSize") return cleared ? 0 : 4096;
      return null;
    });
    t.live();
    const root = document.createElement("div");
    document.body.appendChild(root);
    await step(() => render(<AttachmentCard attachments={t.model} file={{ id, name: "clip.mp4", size: 10, kind: "document" }} />, root));
    await step();
    expect(root.querySelector("video")).not.toBeNull();
    t.model.viewer.value = { id, name: "x", size: 1, url: "", width: 1, height: 1 };
    t.backend.hold();
    const clearing = t.model.clearLocal();
    await act(async () => undefined);
    // Asked, not answered yet: nothing plays, the viewer is closed.
    expect(root.querySelector("video")).toBeNull();
    expect(t.model.viewer.value).toBeNull();
    expect(root.querySelector(".attachment-title")?.textContent).toBe("clip.mp4");
    t.backend.release();
    await step(() => clearing);
    await step();
    expect(t.backend.calls("ClearLocalAttachments")).toEqual([["u1"]]);
    expect(root.querySelector("video")).toBeNull();
    expect(root.querySelector(".attachment-status")?.textContent).toBe("Нет копии на устройстве");
    expect(t.model.localSize.value).toBe(0);
  });
});
