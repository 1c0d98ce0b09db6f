// @vitest-environment jsdom
// The page with its attachment feature: a received image with a local copy shows as a preview in
// the history, the buffer is asked on the live attempt, and the settings open on the tab «Файлы».
import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, it } from "vitest";
import { App } from "../../../src/app";
import { Page } from "../../../src/page";
import { FakeBackend, settle } from "../fake_backend";
import { step } from "../page_step";
import { fileId, kFileMethods } from "./attachment_host";

const kMethods = ["Connect", "Accounts", "Send", ...kFileMethods];

let pages: Page[] = [];
afterEach(() => {
  for (const p of pages) p.dispose();
  pages = [];
  document.body.innerHTML = "";
  document.body.className = "";
});

const state = (extra: Record<string, unknown> = {}) => ({
  type: "state",
  subject: "u1",
  name: "Я",
  room: "r1",
  fileKey: "k",
  rooms: [{ id: "c1", name: "Канал", rooms: [{ id: "r1", name: "Общая" }] }],
  directChats: [],
  ...extra,
});

async function openPage(handler: (method: string, args: unknown[]) => unknown) {
  const backend = new FakeBackend((method, args) => (method === "Accounts" ? [] : handler(method, args)), kMethods);
  const root = document.createElement("div");
  document.body.appendChild(root);
  const page = new Page();
  pages.push(page);
  await act(async () => {
    render(<App page={page} />, root);
    await page.start(() => Promise.resolve(backend.bridge));
    await settle();
  });
  await step(() => page.connect());
  const attempt = backend.calls("Connect").at(-1)![0] as string;
  const emit = async (event: Record<string, unknown>) => {
    await step(() => backend.emit("mervik", attempt, event));
    // The cards ask for their copies once drawn.
    await step();
  };
  return { page, root, backend, emit, attempt };
}

describe("attachments in the page", () => {
  it("draws a received image with a local copy as a preview loaded on the live attempt", async () => {
    const id = fileId(42);
    const { root, backend, emit, attempt } = await openPage((method, args) => {
      if (method === "LocalAttachmentType") return args[1] === id ? "image/jpeg" : "";
      if (method === "AttachmentBuffer") return { used: 0, limit: 100, incoming: [], outgoing: [], stickers: [] };
      return null;
    });
    await emit(state());
    expect(backend.calls("AttachmentBuffer")).toEqual([[attempt]]);
    await emit({
      type: "history",
      room: "r1",
      messages: [
        { id: "m1", name: "Борис", text: "", time: new Date().toISOString(), attachment: { id, name: "море.jpg", size: 40960, kind: "image" } },
        { id: "m2", name: "Борис", text: "", time: new Date().toISOString(), attachment: { id: fileId(43), name: "notes.txt", size: 10, kind: "document" } },
      ],
    });
    const image = root.querySelector<HTMLImageElement>(`#history .message[data-id="m1"] .attachment-card .attachment-image img`);
    expect(image?.getAttribute("src")).toBe(`/attachment-preview/${id}?session=${encodeURIComponent(attempt)}`);
    expect(root.querySelector(`.message[data-id="m1"] .attachment-title`)?.textContent).toBe("море.jpg");
    // The document without a copy says so.
    expect(root.querySelector(`.message[data-id="m2"] .attachment-status`)?.textContent).toBe("Нет копии на устройстве");
    expect(backend.calls("LocalAttachmentType").map((a) => a[0])).toEqual([attempt, attempt]);
    await step(() => image!.closest("button")!.click());
    expect(root.querySelector("#image-viewer img")?.getAttribute("src")).toBe(image!.getAttribute("src"));
    // Opened with the mouse, the viewer holds the focus, so Escape reaches it and closes it.
    const focused = document.activeElement;
    expect(root.querySelector("#image-viewer")?.contains(focused)).toBe(true);
    await step(() => focused!.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })));
    expect(root.querySelector("#image-viewer")).toBeNull();
  });

  it("opens the message menu on a right click on a preview, with saving the picture and its details", async () => {
    const id = fileId(42);
    const { root, backend, emit, attempt } = await openPage((method, args) => (method === "LocalAttachmentType" ? (args[1] === id ? "image/png" : "") : null));
    // No reactions, replies or selection on this server: the picture alone gives the message a menu.
    await emit(state());
    await emit({ type: "history", room: "r1", messages: [{ id: "m1", name: "Борис", text: "", time: new Date().toISOString(), attachment: { id, name: "кот.png", size: 1_572_864, kind: "image" } }] });
    const preview = root.querySelector<HTMLElement>('#history .message[data-id="m1"] .attachment-image')!;
    const img = preview.querySelector("img")!;
    Object.defineProperty(img, "naturalWidth", { value: 4000 });
    Object.defineProperty(img, "naturalHeight", { value: 3000 });
    await step(() => img.dispatchEvent(new Event("load")));
    await step(() => preview.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true, clientX: 30, clientY: 40 })));
    const menu = root.querySelector<HTMLElement>("#message-menu")!;
    expect([...menu.querySelectorAll("[role=menuitem]")].map((b) => b.textContent)).toEqual(["Сохранить изображение"]);
    expect(menu.querySelector(".image-name")?.textContent).toBe("кот.png");
    expect(menu.querySelector(".image-size")?.textContent).toBe("1,5 МБ · 4000 × 3000 пикс.");
    expect(root.querySelectorAll("[role=menu]")).toHaveLength(1);
    await step(() => menu.querySelector<HTMLButtonElement>("[role=menuitem]")!.click());
    expect(backend.calls("SaveAttachment")).toEqual([[attempt, id, "кот.png"]]);
    expect(root.querySelector("#message-menu")).toBeNull();
    // Elsewhere on the message there is nothing to offer: no menu.
    await step(() => root.querySelector('.message[data-id="m1"] .attachment-title')!.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true })));
    expect(root.querySelector("#message-menu")).toBeNull();
  });

  it("opens the settings on the tab «Файлы» from the header", async () => {
    const { root, backend, emit } = await openPage((method) => (method === "AttachmentBuffer" ? { used: 1024, limit: 2048, incoming: [], outgoing: [], stickers: [] } : method === "MediaCacheSize" ? 0 : null));
    await emit(state());
    await step(() => root.querySelector<HTMLButtonElement>("#open-settings")!.click());
    await step();
    expect(root.querySelector("#tab-files")?.getAttribute("aria-selected")).toBe("true");
    expect(root.querySelector("#files-buffer .files-size")?.textContent).toBe("Занято 1 КБ из 2 КБ");
    expect(backend.calls("MediaCacheSize")).toHaveLength(1);
    expect(backend.calls("LocalAttachmentSize")).toEqual([["u1"]]);
  });
});
