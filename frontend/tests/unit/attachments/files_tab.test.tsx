// @vitest-environment jsdom
import { render } from "preact";
import { afterEach, describe, expect, it } from "vitest";
import { expiryText, FilesTab, kFileTexts } from "../../../src/attachments/files_tab";
import type { AttachmentViewHost } from "../../../src/attachments/view_host";
import type { Feature } from "../../../src/capabilities";
import { Modal } from "../../../src/views/dialog";
import { step } from "../page_step";
import { attachmentHost, fileId } from "./attachment_host";

afterEach(() => {
  document.body.innerHTML = "";
});

const MiB = 1024 * 1024;

const outgoing = (n: number, extra: Record<string, unknown>) => ({
  id: fileId(n),
  name: `файл${n}.pdf`,
  size: 2 * MiB,
  kind: "document",
  remaining: 2,
  expires: "2027-01-05T14:30:00Z",
  roomId: "r1",
  channelName: "Клуб",
  roomName: "Кино",
  call: "",
  direct: "",
  ...extra,
});

// The tab in a dialog frame that closes with the settings, as the settings dialog holds it.
function FilesDialog({ page }: { page: AttachmentViewHost }) {
  if (page.attachments.settingsTab.value === "") return null;
  return (
    <Modal page={page} id="settings" title="Настройки" onClose={() => page.attachments.closeSettings()}>
      <FilesTab page={page} />
    </Modal>
  );
}

interface Answers {
  [method: string]: unknown;
}

async function openTab(answers: Answers, features: readonly Feature[] = []) {
  const t = attachmentHost((method) => {
    const a = answers[method];
    if (a instanceof Error) throw a.message;
    return typeof a === "function" ? (a as () => unknown)() : (a ?? null);
  });
  // Features that need a server flag as well (the test host probes methods only).
  const probe = t.host.can;
  t.host.can = (f) => features.includes(f) || probe(f);
  t.live();
  const root = document.createElement("div");
  document.body.appendChild(root);
  await step(() => render(<FilesDialog page={t.host} />, root));
  await step(() => t.model.openFilesTab());
  await step();
  const text = (selector: string) => root.querySelector(selector)?.textContent ?? null;
  const click = (selector: string) => step(() => root.querySelector<HTMLButtonElement>(selector)!.click());
  return { ...t, root, text, click };
}

const kBuffer = { used: 3 * MiB, limit: 10 * MiB, incoming: [], outgoing: [outgoing(1, {})], stickers: [] };

describe("the settings tab «Файлы»", () => {
  it("shows the sizes, the buffer with its meter and hint, and the outgoing files", async () => {
    const tab = await openTab({ MediaCacheSize: 1536, LocalAttachmentSize: 5 * MiB, AttachmentBuffer: kBuffer });
    expect(tab.text("#files-cache .files-size")).toBe("На диске занято 1,5 КБ");
    expect(tab.text("#files-local .files-size")).toBe("На диске занято 5 МБ");
    expect(tab.text("#files-buffer .files-size")).toBe("Занято 3 МБ из 10 МБ");
    const meter = tab.root.querySelector("meter")!;
    expect([meter.getAttribute("value"), meter.getAttribute("max")]).toEqual([String(3 * MiB), String(10 * MiB)]);
    expect(tab.text(".files-hint")).toBe(kFileTexts.hint);
    expect(tab.text(".outgoing-name")).toBe("файл1.pdf");
    expect(tab.text(".outgoing-size")).toBe("2 МБ");
    expect(tab.text(".outgoing-remaining")).toBe("Осталось адресатов: 2");
    expect(tab.text(".outgoing-expiry")).toBe(expiryText("2027-01-05T14:30:00Z"));
    // Stickers are not offered on this page yet.
    expect(tab.root.textContent).not.toContain("Стикеры занимают");
  });

  it("says what is unavailable when the backend fails", async () => {
    const tab = await openTab({ MediaCacheSize: new Error("x"), LocalAttachmentSize: new Error("y"), AttachmentBuffer: new Error("Файловый буфер недоступен") });
    expect(tab.text("#files-cache .files-size")).toBe(kFileTexts.cacheUnknown);
    expect(tab.text("#files-local .files-size")).toBe(kFileTexts.localUnknown);
    expect(tab.text("#files-buffer .files-size")).toBe(kFileTexts.bufferMissing);
    expect(tab.root.querySelector<HTMLButtonElement>("#clear-local")!.disabled).toBe(true);
  });

  it("says the buffer is loading until its first answer", async () => {
    const t = attachmentHost((method) => (method === "AttachmentBuffer" ? kBuffer : null));
    t.backend.hold();
    t.live();
    const root = document.createElement("div");
    document.body.appendChild(root);
    await step(() => render(<FilesDialog page={t.host} />, root));
    await step(() => t.model.openFilesTab());
    expect(root.querySelector("#files-buffer .files-size")?.textContent).toBe(kFileTexts.bufferLoading);
    t.backend.release();
    await step();
    expect(root.querySelector("#files-buffer .files-size")?.textContent).toBe("Занято 3 МБ из 10 МБ");
  });

  it("asks before deleting the downloaded attachments and reports the result", async () => {
    let size = 5 * MiB;
    const tab = await openTab({ LocalAttachmentSize: () => size, ClearLocalAttachments: () => void (size = 0), AttachmentBuffer: kBuffer });
    await tab.click("#clear-local");
    expect(tab.text(".files-confirm p")).toBe(kFileTexts.localConfirm);
    // Cancelling deletes nothing.
    await tab.click(".files-confirm button:not(.danger)");
    expect(tab.backend.calls("ClearLocalAttachments")).toEqual([]);
    await tab.click("#clear-local");
    tab.backend.hold();
    tab.root.querySelector<HTMLButtonElement>("#confirm-clear-local")!.focus();
    await tab.click("#confirm-clear-local");
    expect(tab.text("#files-local .files-line")).toBe(kFileTexts.localClearing);
    // The question went away with the focus: the focus stays in the dialog, which hears Escape.
    expect(tab.root.querySelector("#settings")!.contains(document.activeElement)).toBe(true);
    expect(tab.root.querySelector<HTMLButtonElement>("#clear-local")!.disabled).toBe(true);
    tab.backend.release();
    await step();
    await step();
    expect(tab.backend.calls("ClearLocalAttachments")).toEqual([["u1"]]);
    expect(tab.text("#files-local .files-line")).toBe(kFileTexts.localCleared);
    expect(tab.text("#files-local .files-size")).toBe("На диске занято 0 Б");
    // Nothing left to delete.
    expect(tab.root.querySelector<HTMLButtonElement>("#clear-local")!.disabled).toBe(true);
  });

  it.each([
    { name: "succeeds", clear: () => null, line: kFileTexts.cacheCleared },
    { name: "fails", clear: new Error("Не удалось очистить кеш"), line: "Не удалось очистить кеш" },
  ])("clearing the media cache $name", async ({ clear, line }) => {
    const tab = await openTab({ MediaCacheSize: 10, ClearMediaCache: clear, AttachmentBuffer: kBuffer });
    tab.backend.hold();
    await tab.click("#clear-media-cache");
    expect(tab.text("#files-cache .files-line")).toBe(kFileTexts.cacheClearing);
    tab.backend.release();
    await step();
    await step();
    expect(tab.text("#files-cache .files-line")).toBe(line);
  });

  it("names where each file went and shows a reachable one's message", async () => {
    const buffer = {
      ...kBuffer,
      outgoing: [outgoing(1, {}), outgoing(2, { roomId: "dm-9", channelName: "", roomName: "", direct: "Борис" }), outgoing(3, { roomId: "c1", roomName: "" })],
    };
    const tab = await openTab({ AttachmentBuffer: buffer });
    const rows = () => [...tab.root.querySelectorAll<HTMLElement>(".outgoing-file")];
    const menuOf = async (i: number) => {
      await step(() => rows()[i]!.querySelector<HTMLButtonElement>(".outgoing-name")!.click());
      const menu = rows()[i]!.querySelector(".file-menu")!;
      return { lines: [...menu.querySelectorAll(".file-place")].map((p) => p.textContent), show: menu.querySelector("button")?.textContent ?? null };
    };
    expect(await menuOf(0)).toEqual({ lines: ["Канал · Клуб", "Комната · Кино"], show: "Показать" });
    // The direct chat is not among the account's chats any more.
    expect(await menuOf(1)).toEqual({ lines: ["Чат недоступен"], show: null });
    expect(await menuOf(2)).toEqual({ lines: ["Канал · Клуб", "Комната · Чат канала"], show: "Показать" });
    await step(() => rows()[2]!.querySelector<HTMLButtonElement>(".file-menu button")!.click());
    expect(tab.commands).toEqual([{ type: "browse", room: "c1", attachmentId: fileId(3) }]);
    // Showing the message closes the settings.
    expect(tab.root.querySelector("#settings")).toBeNull();
  });

  it("cancels a delivery and reloads the buffer; an empty queue says so", async () => {
    let buffer = kBuffer;
    const tab = await openTab({ AttachmentBuffer: () => buffer, CancelAttachment: () => void (buffer = { ...kBuffer, outgoing: [] }) });
    const loads = tab.backend.calls("AttachmentBuffer").length;
    await tab.click(".outgoing-cancel");
    await step();
    expect(tab.backend.calls("CancelAttachment")).toEqual([["a1", fileId(1)]]);
    expect(tab.backend.calls("AttachmentBuffer").length).toBe(loads + 1);
    expect(tab.text(".outgoing-files .empty-list")).toBe(kFileTexts.empty);
  });

  it("a full buffer, or a send that needed room, shows how to free it", async () => {
    const tab = await openTab({ AttachmentBuffer: { ...kBuffer, used: 10 * MiB } });
    expect(tab.text(".files-hint")).toBe(kFileTexts.needsRoom);
    const roomy = await openTab({ AttachmentBuffer: kBuffer });
    await step(() => roomy.model.openFilesTab(true));
    expect(roomy.text(".files-hint")).toBe(kFileTexts.needsRoom);
  });

  it("with uploaded stickers: their room in the buffer, and each one deleted on request", async () => {
    const sticker = (n: number) => ({ id: fileId(10 + n), name: "", size: 20 * 1024, kind: "sticker" });
    let buffer = { ...kBuffer, stickers: [sticker(1), sticker(2)] };
    const answers = {
      AttachmentBuffer: () => buffer,
      DeleteSticker: () => void (buffer = { ...buffer, stickers: [sticker(2)] }),
    };
    const without = await openTab(answers);
    expect(without.root.querySelector("#buffer-stickers")).toBeNull();
    expect(without.root.querySelector(".uploaded-sticker")).toBeNull();
    document.body.innerHTML = "";

    const tab = await openTab(answers, ["uploadedStickers"]);
    expect(tab.text("#buffer-stickers")).toBe("Стикеры занимают 40 КБ");
    expect([...tab.root.querySelectorAll(".uploaded-sticker")].map((r) => r.getAttribute("data-sticker"))).toEqual([fileId(11), fileId(12)]);
    const loads = tab.backend.calls("AttachmentBuffer").length;
    await tab.click(".uploaded-sticker .sticker-delete");
    await step();
    expect(tab.backend.calls("DeleteSticker")).toEqual([["a1", fileId(11)]]);
    expect(tab.backend.calls("AttachmentBuffer").length).toBe(loads + 1);
    expect(tab.text("#buffer-stickers")).toBe("Стикеры занимают 20 КБ");
    expect([...tab.root.querySelectorAll(".uploaded-sticker")].map((r) => r.getAttribute("data-sticker"))).toEqual([fileId(12)]);
  });
});
