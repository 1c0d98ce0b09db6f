// @vitest-environment jsdom
// Sending files from the page as a whole: the composer's attach button and dialog, the page's
// file connection, and attachment jobs sharing the one send queue with text messages.
import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, it, vi } from "vitest";
import { Page } from "../../../../src/page";
import { Composer } from "../../../../src/conversation/composer/composer";
import { kSendTexts } from "../../../../src/attachments/send/texts";
import { FakeBackend, settle } from "../../fake_backend";
import { sizedFile } from "./fake_host";

const kMethods = ["Connect", "Accounts", "Send", "IsSecondaryWindow", "StorageAll", "StorageSet", "StorageRemove", "SendAttachment", "SendAttachmentReply", "SendImageAttachment", "SendChatImage"];
const kDirect = { id: "dm-1", name: "Вера", friendId: "22222222", canWrite: true, lastMessage: 5 };
const kId = "0123456789abcdef01234567";

let pages: Page[] = [];

afterEach(() => {
  for (const p of pages) p.dispose();
  pages = [];
  vi.unstubAllGlobals();
  document.body.innerHTML = "";
  document.body.className = "";
});

async function step(fn: () => unknown = () => undefined) {
  await act(async () => {
    await fn();
    await settle();
    await settle();
  });
}

async function mounted(extra: Record<string, unknown> = { fileKey: "k", attachmentModes: true }, methods = kMethods) {
  const log: string[] = [];
  const backend = new FakeBackend((m, args) => {
    if (m === "Accounts") return [{ id: "u1", name: "Я", active: true }];
    if (m === "StorageAll") return {};
    if (m === "Send") log.push(`send ${(JSON.parse(args[1] as string) as { text?: string }).text ?? ""}`);
    if (m === "SendAttachment") {
      log.push("picker");
      return kId;
    }
    return null;
  }, methods);
  const uploads: string[] = [];
  vi.stubGlobal(
    "fetch",
    vi.fn(async (url: string) => {
      const name = new URL(url, "http://127.0.0.1/").searchParams.get("name") ?? "";
      log.push(`upload ${name}`);
      uploads.push(url);
      return new Response(JSON.stringify(kId));
    }),
  );
  const page = new Page();
  pages.push(page);
  const root = document.createElement("div");
  root.className = "main";
  document.body.appendChild(root);
  await act(async () => {
    render(<Composer page={page} />, root);
    await page.start(() => Promise.resolve(backend.bridge));
    await settle();
  });
  const attempt = backend.calls("Connect").at(-1)![0] as string;
  const state = (more: Record<string, unknown> = {}) =>
    step(() => backend.emit("mervik", attempt, { type: "state", subject: "u1", name: "Я", room: "", chatRoom: "dm-1", directChats: [kDirect], rooms: [], ...extra, ...more }));
  await state();
  return { page, root, backend, attempt, log, uploads, state };
}

function button(root: HTMLElement): HTMLButtonElement {
  return root.querySelector<HTMLButtonElement>("#attach-button")!;
}

describe("the composer's attach button", () => {
  it.each([
    ["a server with files and attachment modes", { fileKey: "k", attachmentModes: true }, kMethods, false, "Прикрепить файл"],
    ["a server without attachment modes", { fileKey: "k" }, kMethods, true, "Для отправки вложений обновите сервер Mervik"],
    ["a backend without image attachments", { fileKey: "k", attachmentModes: true }, kMethods.filter((m) => m !== "SendImageAttachment"), true, "Для отправки вложений обновите сервер Mervik"],
    ["a server that offers no file connection", { attachmentModes: true }, kMethods, true, "Прикрепить файл"],
    ["a backend without the file methods", { fileKey: "k", attachmentModes: true }, kMethods.filter((m) => m !== "SendAttachment"), true, "Прикрепить файл"],
  ])("with %s", async (_name, flags, methods, disabled, title) => {
    const { root } = await mounted(flags, methods);
    expect(button(root).disabled).toBe(disabled);
    expect(button(root).title).toBe(title);
  });

  it("opens \"Отправить вложение\"; \"Файл\" asks the backend's picker on the file connection", async () => {
    const { page, root, backend, attempt } = await mounted();
    await step(() => button(root).click());
    const dialog = document.querySelector("#attachment-modes")!;
    expect(dialog.querySelector("h2")?.textContent).toBe(kSendTexts.modesTitle);
    expect([...dialog.querySelectorAll(".attachment-mode")].map((b) => b.textContent)).toEqual(["Изображение", "ВидеоВыбрать качество", "ФайлИсходный файл · до 100 МБ"]);
    await step(() => dialog.querySelector<HTMLButtonElement>("#attach-file")!.click());
    expect(document.querySelector("#attachment-modes")).toBeNull();
    expect(backend.calls("SendAttachment")).toEqual([[attempt, "dm-1"]]);
    expect(page.attachments.connection.value).toBe(attempt);
  });

  it("says \"Отправка файла…\" while a file is being sent", async () => {
    const { page, root, backend } = await mounted();
    backend.hold();
    await step(() => page.sendAttachments.chooseDocument());
    expect(button(root).disabled).toBe(true);
    expect(button(root).title).toBe(kSendTexts.sendingFile);
    await step(() => backend.release());
    expect(button(root).disabled).toBe(false);
  });

  it("the composer shows the drop style while files are dragged over the window", async () => {
    const { root } = await mounted();
    const over = new Event("dragover", { cancelable: true });
    Object.defineProperty(over, "dataTransfer", { value: { types: ["Files"], dropEffect: "" } });
    await step(() => window.dispatchEvent(over));
    expect(over.defaultPrevented).toBe(true);
    expect(root.querySelector("#composer")!.classList.contains("drop-target")).toBe(true);
    const leave = new Event("dragleave");
    Object.defineProperty(leave, "relatedTarget", { value: null });
    await step(() => window.dispatchEvent(leave));
    expect(root.querySelector("#composer")!.classList.contains("drop-target")).toBe(false);
  });

  it("lists a failed file above the composer with retry and dismiss", async () => {
    const { page, root } = await mounted();
    vi.stubGlobal("fetch", vi.fn(async () => new Response("Файл недоступен", { status: 500 })));
    await step(() => page.sendAttachments.sendFiles([sizedFile("отчёт.pdf", "application/pdf", 10)]));
    await step();
    const row = root.querySelector(".attachment-failure")!;
    expect(row.querySelector(".attachment-failure-name")?.textContent).toBe("Не удалось отправить · отчёт.pdf");
    expect(page.notice.text.value).toBe("Файл недоступен");
    const fetches = vi.fn(async () => new Response(JSON.stringify(kId)));
    vi.stubGlobal("fetch", fetches);
    await step(() => row.querySelector<HTMLButtonElement>(".attachment-retry")!.click());
    await step();
    expect(fetches).toHaveBeenCalledTimes(1);
    expect(root.querySelector(".attachment-failure")).toBeNull();
  });
});

describe("one queue for every send", () => {
  it("text messages and files go out in the order they were started, one at a time", async () => {
    const { page, backend, log } = await mounted();
    backend.hold();
    page.outbox.sendText("dm-1", "один");
    await page.sendAttachments.sendFiles([sizedFile("a.pdf", "application/pdf", 3)]);
    page.outbox.sendText("dm-1", "два");
    page.sendAttachments.chooseDocument();
    page.outbox.sendText("dm-1", "три");
    await step();
    // Held answers let exactly one more job out each time; the upload answers by itself.
    const seen: string[][] = [[...log]];
    for (let i = 0; i < 3; i++) {
      backend.release();
      backend.hold();
      await step();
      seen.push([...log]);
    }
    backend.release();
    await step();
    expect(seen).toEqual([
      ["send один"],
      ["send один", "upload a.pdf", "send два"],
      ["send один", "upload a.pdf", "send два", "picker"],
      ["send один", "upload a.pdf", "send два", "picker", "send три"],
    ]);
    expect(log).toEqual(["send один", "upload a.pdf", "send два", "picker", "send три"]);
  });

  it("a new connection attempt abandons the files still waiting", async () => {
    const { page, backend, log } = await mounted();
    backend.hold();
    page.outbox.sendText("dm-1", "один");
    await page.sendAttachments.sendFiles([sizedFile("a.pdf", "application/pdf", 3)]);
    await step();
    await step(() => backend.emit("mervik", backend.calls("Connect").at(-1)![0], { type: "offline" }));
    backend.release();
    await step();
    expect(log).toEqual(["send один"]);
    expect(page.sendAttachments.jobs.failures.value.map((f) => f.name)).toEqual(["a.pdf"]);
  });
});
