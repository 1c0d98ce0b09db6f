// @vitest-environment jsdom
// The stickers tab in the composer of the page: stickers of the library and of a server pack are
// sent through the send queue, counted once sent, and the most sent one leads «Часто используемые».
import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, it } from "vitest";
import { Composer } from "../../../src/conversation/composer/composer";
import { Page } from "../../../src/page";
import { libraryKey, usageKey } from "../../../src/stickers/library";
import { FakeBackend, settle } from "../fake_backend";
import { step } from "../page_step";

const kLink = "https://example.org/cat.png";
const kPackLink = "https://example.org/dog.webp";
const kBase = ["Connect", "Accounts", "Send", "StorageAll", "StorageSet", "StorageRemove"];
const kPackMethods = ["StickerPacks", "EditStickerPack", "AddStickerToPack"];

let pages: Page[] = [];
afterEach(() => {
  for (const p of pages) p.dispose();
  pages = [];
  document.body.innerHTML = "";
});

async function mounted(opts: { methods?: string[]; stored?: Record<string, unknown>; flags?: Record<string, unknown>; packs?: unknown } = {}) {
  let failing = "";
  const backend = new FakeBackend((m) => {
    if (m === "Accounts") return [{ id: "u1", name: "Я", active: true }];
    if (m === "StorageAll") return opts.stored ?? {};
    if (m === "StickerPacks") return opts.packs ?? { owned: [], friends: [] };
    if (m === "Send" && failing !== "") throw failing;
    return null;
  }, [...kBase, ...(opts.methods ?? [])]);
  const page = new Page();
  pages.push(page);
  const root = document.createElement("div");
  document.body.appendChild(root);
  await act(async () => {
    render(<Composer page={page} />, root);
    await page.start(() => Promise.resolve(backend.bridge));
    await settle();
  });
  const attempt = backend.calls("Connect").at(-1)![0] as string;
  await step(() =>
    backend.emit("mervik", attempt, {
      type: "state",
      subject: "u1",
      name: "Я",
      room: "r1",
      rooms: [{ id: "c1", name: "Клуб", rooms: [{ id: "r1", name: "Кино" }] }],
      directChats: [],
      ...opts.flags,
    }),
  );
  const sent = () =>
    backend
      .calls("Send")
      .map(([, text]) => JSON.parse(text as string) as Record<string, unknown>)
      .filter((c) => c.type === "message");
  return { page, root, backend, sent, attempt, failSends: (text: string) => (failing = text) };
}

const openPicker = (root: HTMLElement) => step(() => root.querySelector<HTMLButtonElement>("#emoji-button")!.click());
const openStickers = (root: HTMLElement) => step(() => root.querySelector<HTMLButtonElement>("#picker-tab-stickers")!.click());
const section = (root: HTMLElement, id: string) => root.querySelector<HTMLElement>(`#emoji-picker .sticker-section[data-collection="${id}"]`);

describe("stickers from the picker", () => {
  it("shows no stickers tab with nothing to send and no packs", async () => {
    const { root } = await mounted();
    await openPicker(root);
    expect(root.querySelector("#picker-tab-stickers")).toBeNull();
  });

  it("sends a library sticker, closes the picker and counts it once sent", async () => {
    const { root, page, sent, attempt } = await mounted({ stored: { [libraryKey("u1")]: { stickers: [kLink] } } });
    await openPicker(root);
    await openStickers(root);
    const img = section(root, "mine")!.querySelector<HTMLImageElement>(".sticker-cell img")!;
    expect(img.getAttribute("src")).toBe(`/media-preview/image?${new URLSearchParams({ session: attempt, url: kLink }).toString()}`);
    await step(() => img.closest("button")!.click());
    expect(root.querySelector("#emoji-picker")).toBeNull();
    expect(sent()).toEqual([{ type: "message", room: "r1", sticker: true, text: kLink }]);
    expect(page.storage!.get(libraryKey("u1"))).toEqual({ stickers: [kLink], packs: {}, usage: { [usageKey("mine", kLink)]: 1 } });
  });

  it("a failed send is not counted", async () => {
    const { root, page, failSends } = await mounted({ stored: { [libraryKey("u1")]: { stickers: [kLink] } } });
    failSends("Нет соединения");
    await openPicker(root);
    await openStickers(root);
    await step(() => section(root, "mine")!.querySelector<HTMLButtonElement>(".sticker-cell")!.click());
    expect(page.storage!.get(libraryKey("u1"))).toEqual({ stickers: [kLink] });
  });

  it("sends pack stickers with the pack id and puts the most sent first in «Часто используемые»", async () => {
    const packs = { owned: [{ id: "p1", title: "Собаки", urls: [kPackLink] }], friends: [] };
    const { root, sent } = await mounted({
      methods: kPackMethods,
      flags: { stickerPacks: true },
      packs,
      stored: { [libraryKey("u1")]: { stickers: [kLink], usage: { [usageKey("mine", kLink)]: 4 } } },
    });
    await openPicker(root);
    await openStickers(root);
    const frequent = () => [...section(root, "frequent")!.querySelectorAll("img")].map((i) => new URL(i.src, "http://x").searchParams.get("url"));
    expect(frequent()).toEqual([kLink]);
    for (let i = 0; i < 5; i++) {
      await step(() => section(root, "pack:p1")!.querySelector<HTMLButtonElement>(".sticker-cell")!.click());
      await openPicker(root);
      await openStickers(root);
    }
    expect(sent().at(-1)).toEqual({ type: "message", room: "r1", sticker: true, text: kPackLink, stickerPackId: "p1" });
    expect(sent()).toHaveLength(5);
    expect(frequent()).toEqual([kPackLink, kLink]);
  });

  it("opens a collection whole and goes back with «Все паки»; a broken image cannot be sent", async () => {
    const links = Array.from({ length: 6 }, (_, i) => `https://example.org/${i}.png`);
    const { root, sent } = await mounted({ stored: { [libraryKey("u1")]: { stickers: links } } });
    await openPicker(root);
    await openStickers(root);
    expect(section(root, "mine")!.querySelectorAll(".sticker-cell")).toHaveLength(4);
    await step(() => section(root, "mine")!.querySelector<HTMLButtonElement>(".sticker-heading")!.click());
    const cells = () => [...root.querySelectorAll<HTMLButtonElement>("#emoji-picker .sticker-collection .sticker-cell")];
    expect(cells()).toHaveLength(6);
    await step(() => cells()[2]!.querySelector("img")!.dispatchEvent(new Event("error")));
    expect(cells()[2]!.disabled).toBe(true);
    expect(cells()[2]!.textContent).toBe("Стикер недоступен");
    await step(() => cells()[2]!.click());
    expect(sent()).toEqual([]);
    await step(() => root.querySelector<HTMLButtonElement>("#emoji-picker .sticker-back")!.click());
    expect(section(root, "mine")).not.toBeNull();
  });

  it("only the emoji tab is a picking activity of the direct chat", async () => {
    const { root, backend } = await mounted({
      stored: { [libraryKey("u1")]: { stickers: [kLink] } },
      flags: { directActivity: true, room: "", chatRoom: "dm-1", directChats: [{ id: "dm-1", name: "Вера", friendId: "22222222", canWrite: true }] },
    });
    const activity = () =>
      backend
        .calls("Send")
        .map(([, text]) => JSON.parse(text as string) as Record<string, unknown>)
        .filter((c) => c.type === "directActivity")
        .map((c) => c.activity);
    await openPicker(root);
    expect(activity()).toEqual(["emoji"]);
    await openStickers(root);
    expect(activity()).toEqual(["emoji", ""]);
    // Arrows move between the tabs (wrapping), as do Home and End.
    await step(() => root.querySelector("#picker-tab-stickers")!.dispatchEvent(new KeyboardEvent("keydown", { key: "ArrowRight", bubbles: true })));
    expect(root.querySelector("#picker-tab-emoji")?.getAttribute("aria-selected")).toBe("true");
    expect(document.activeElement?.id).toBe("picker-tab-emoji");
    expect(activity()).toEqual(["emoji", "", "emoji"]);
    await step(() => root.querySelector("#picker-tab-emoji")!.dispatchEvent(new KeyboardEvent("keydown", { key: "End", bubbles: true })));
    expect(root.querySelector("#picker-tab-stickers")?.getAttribute("aria-selected")).toBe("true");
  });
});
