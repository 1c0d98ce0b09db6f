// The sticker settings' actions against a fake backend: what each one calls, the texts it shows,
// one action at a time, and actions dropped when the account changes meanwhile.
import { describe, expect, it } from "vitest";
import { StickerSettings, type StickerSettingsHost } from "../../../src/stickers/settings_model";
import { libraryKey } from "../../../src/stickers/library";
import type { PickerSticker } from "../../../src/stickers/collections";

const kPack = "a".repeat(24);
const kLink = "https://img.example/cat.gif";

interface Fake {
  host: StickerSettingsHost;
  calls: unknown[][];
  store: Map<string, unknown>;
  answers: Map<string, (...args: unknown[]) => unknown>;
  account: { value: string };
  imageOk: { value: boolean };
  packsOffered: { value: boolean };
}

function fake(packs: unknown = { owned: [{ id: kPack, title: "Коты", urls: ["https://img.example/old.png"] }], friends: [] }): Fake {
  const calls: unknown[][] = [];
  const store = new Map<string, unknown>();
  const account = { value: "u1" };
  const imageOk = { value: true };
  const packsOffered = { value: true };
  const answers = new Map<string, (...args: unknown[]) => unknown>([
    ["StickerPacks", () => packs],
    ["EditStickerPack", () => "b".repeat(24)],
  ]);
  const host: StickerSettingsHost = {
    account: () => account.value,
    session: () => "s1",
    storageGet: (k) => store.get(k),
    storageSet: (k, v) => store.set(k, v),
    uploaded: () => [{ id: "c".repeat(24), packId: "" }],
    reloadBuffer: () => undefined,
    call: async (method, ...args) => {
      calls.push([method, ...args]);
      const answer = answers.get(method);
      return answer ? answer(...args) : null;
    },
    checkImage: async () => imageOk.value,
    fetchSticker: async () => new File(["x"], "sticker.png"),
    friends: () => [{ id: "f1", name: "Анна" }],
    uploadsOffered: () => true,
    packsOffered: () => packsOffered.value,
    catalogOrigin: () => "https://stickers.example",
    loadCatalog: () => undefined,
  };
  return { host, calls, store, answers, account, imageOk, packsOffered };
}

const edits = (f: Fake) => f.calls.filter((c) => c[0] !== "StickerPacks");

async function opened(f: Fake): Promise<StickerSettings> {
  const model = new StickerSettings(f.host);
  await model.open();
  return model;
}

describe("the sticker settings", () => {
  it.each([
    ["", "Введите название пака от 1 до 32 символов."],
    ["   ", "Введите название пака от 1 до 32 символов."],
    ["я".repeat(33), "Введите название пака от 1 до 32 символов."],
  ])("refuses the pack title %j without asking the server", async (title, text) => {
    const f = fake();
    const model = await opened(f);
    expect(await model.createPack(title)).toBe(false);
    expect(model.error.value).toBe(text);
    expect(edits(f)).toEqual([]);
  });

  it("creates a pack and switches to it", async () => {
    const f = fake();
    const model = await opened(f);
    expect(await model.createPack(" " + "я".repeat(32) + " ")).toBe(true);
    expect(edits(f)).toEqual([["EditStickerPack", "s1", "create", "", "я".repeat(32)]]);
    expect(model.selected.value).toBe("pack:" + "b".repeat(24));
  });

  it("adds links: checked, refused when bad or present, to the library or the pack", async () => {
    const f = fake();
    const model = await opened(f);
    expect(await model.addLink("ftp://x/y.png")).toBe(false);
    expect(model.error.value).toBe("Вставьте прямую ссылку на изображение или GIF (HTTP или HTTPS).");
    f.imageOk.value = false;
    expect(await model.addLink(kLink)).toBe(false);
    expect(model.error.value).toBe("Не удалось загрузить изображение. Проверьте ссылку.");
    f.imageOk.value = true;
    expect(await model.addLink(kLink)).toBe(true);
    expect((f.store.get(libraryKey("u1")) as { stickers: string[] }).stickers).toEqual([kLink]);
    expect(await model.addLink(kLink)).toBe(false);
    expect(model.error.value).toBe("Этот стикер уже есть в паке.");
    model.select("pack:" + kPack);
    expect(await model.addLink("https://img.example/old.png")).toBe(false);
    expect(model.error.value).toBe("Этот стикер уже есть в паке.");
    expect(await model.addLink(kLink)).toBe(true);
    expect(edits(f)).toEqual([["EditStickerPack", "s1", "addURL", kPack, kLink]]);
  });

  it("deletes each kind of sticker its own way", async () => {
    const f = fake();
    f.store.set(libraryKey("u1"), { stickers: [kLink] });
    const model = await opened(f);
    const mine = model.current.value!.stickers;
    expect(mine.map((s) => s.key)).toEqual(["c".repeat(24), kLink]);
    await model.deleteSticker(mine[0]!);
    await model.deleteSticker(mine[1]!);
    model.select("pack:" + kPack);
    await model.deleteSticker(model.current.value!.stickers[0]!);
    expect(edits(f)).toEqual([
      ["DeleteSticker", "s1", "c".repeat(24)],
      ["EditStickerPack", "s1", "removeURL", kPack, "https://img.example/old.png"],
    ]);
    expect((f.store.get(libraryKey("u1")) as { stickers: string[] }).stickers).toEqual([]);
  });

  it("runs one action at a time and drops one whose account changed", async () => {
    const f = fake();
    const model = await opened(f);
    let finish: (v: unknown) => void = () => undefined;
    f.answers.set("DeleteSticker", () => new Promise((r) => (finish = r)));
    const sticker: PickerSticker = { collection: "mine", key: "c".repeat(24), source: { kind: "uploaded", stickerId: "c".repeat(24) } };
    const first = model.deleteSticker(sticker);
    expect(await model.createPack("Псы")).toBe(false);
    f.account.value = "u2";
    f.answers.set("DeleteSticker", () => Promise.reject("Стикер уже изменён или удалён. Обновите коллекцию"));
    finish(null);
    expect(await first).toBe(false);
    expect(model.error.value).toBe("");
    expect(model.busy.value).toBe(false);
    expect(edits(f).map((c) => c[0])).toEqual(["DeleteSticker"]);
  });

  it("shows the server's refusal", async () => {
    const f = fake();
    f.answers.set("EditStickerPack", () => Promise.reject("Можно создать не больше 50 стикерпаков"));
    const model = await opened(f);
    expect(await model.createPack("Псы")).toBe(false);
    expect(model.error.value).toBe("Можно создать не больше 50 стикерпаков");
  });

  it("shares with chosen friends only, and publishes", async () => {
    const f = fake();
    const model = await opened(f);
    model.select("pack:" + kPack);
    expect(await model.share([])).toBe(false);
    expect(model.error.value).toBe("Выберите хотя бы одного друга.");
    await model.share(["f1"]);
    await model.publish(true);
    await model.publish(false);
    expect(edits(f)).toEqual([
      ["EditStickerPack", "s1", "share", kPack, '["f1"]'],
      ["EditStickerPack", "s1", "publish", kPack, ""],
      ["EditStickerPack", "s1", "unpublish", kPack, ""],
    ]);
  });

  it("takes uploads through the crop step one by one and counts what was added", async () => {
    const f = fake();
    const model = await opened(f);
    model.select("pack:" + kPack);
    model.upload([new File(["a"], "one.png"), new File(["b"], "two.gif")]);
    expect(model.cropping.value).toMatchObject({ index: 1, count: 2 });
    await model.saveCropped(async () => ({ name: "one.png", data: "YQ==", crop: [] }));
    expect(model.cropping.value).toMatchObject({ index: 2, count: 2 });
    model.skip();
    expect(model.cropping.value).toBeNull();
    expect(model.status.value).toBe("Добавлено стикеров: 1");
    expect(edits(f)).toEqual([["SaveSticker", "s1", kPack, "one.png", "YQ==", "", []]]);
  });

  it("refuses a source above 30 MiB before cropping", async () => {
    const model = await opened(fake());
    const big = new File(["x"], "big.gif");
    Object.defineProperty(big, "size", { value: 31_457_281 });
    model.upload([big]);
    expect(model.cropping.value).toBeNull();
    expect(model.error.value).toBe("Максимальный размер исходного файла — 30 МБ");
  });

  it("re-crops a library link into an upload and drops the link", async () => {
    const f = fake();
    f.store.set(libraryKey("u1"), { stickers: [kLink] });
    const model = await opened(f);
    await model.recrop(model.current.value!.stickers[1]!);
    expect(model.cropping.value?.recrop?.key).toBe(kLink);
    await model.saveCropped(async () => ({ name: "cat.gif", data: "R0lG", crop: [1, 2, 30, 40] }));
    expect(edits(f)).toEqual([["SaveSticker", "s1", "", "cat.gif", "R0lG", "", [1, 2, 30, 40]]]);
    expect((f.store.get(libraryKey("u1")) as { stickers: string[] }).stickers).toEqual([]);
    expect(model.cropping.value).toBeNull();
  });

  it("saves a chat message's sticker: an upload is copied by the server, a link stored unchecked", async () => {
    const f = fake();
    f.imageOk.value = false;
    const model = new StickerSettings(f.host);
    await model.open({ room: "r1", messageId: "m1", stickerId: "d".repeat(24), link: "" });
    // A copy goes into an own pack only.
    expect(await model.saveFromMessage("mine")).toBe(false);
    expect(model.error.value).toBe("Создайте пак, чтобы сохранить в него этот стикер.");
    expect(await model.saveFromMessage("pack:" + kPack)).toBe(true);
    await model.open({ room: "r1", messageId: "m2", stickerId: "", link: kLink });
    expect(await model.saveFromMessage("mine")).toBe(true);
    expect(edits(f)).toEqual([["CopyMessageSticker", "s1", "r1", "m1", kPack]]);
    expect((f.store.get(libraryKey("u1")) as { stickers: string[] }).stickers).toEqual([kLink]);
    expect(model.status.value).toBe("Стикер сохранён.");
  });

  it("offers a message's foreign pack for import, and opens an own one", async () => {
    const f = fake();
    const foreign = { id: "e".repeat(24), title: "Псы", author: "Борис", public: true };
    f.answers.set("StickerMessagePack", () => foreign);
    const model = new StickerSettings(f.host);
    await model.open({ room: "r1", messageId: "m1", stickerId: "d".repeat(24), link: "" }, true);
    expect(model.messagePack.value?.id).toBe(foreign.id);
    f.answers.set("StickerPacks", () => ({ owned: [{ ...foreign, imported: true }], friends: [] }));
    expect(await model.importPack(foreign.id)).toBe(true);
    expect(model.messagePack.value).toBeNull();
    expect(model.selected.value).toBe("pack:" + foreign.id);
    expect(model.currentPack.value?.imported).toBe(true);
  });

  it("imports a catalogue pack locally, hides one of its stickers and removes it", async () => {
    const f = fake();
    const model = await opened(f);
    expect(await model.importCatalog("mervik-animals")).toBe(true);
    expect(model.current.value?.title).toBe("Звери");
    expect(model.current.value?.stickers.map((s) => s.key)).toEqual([
      "https://stickers.example/files/sticker-mervik-cat-v1.apng",
      "https://stickers.example/files/sticker-mervik-dog-v1.apng",
      "https://stickers.example/files/sticker-mervik-fox-v1.apng",
    ]);
    await model.deleteSticker(model.current.value!.stickers[1]!);
    expect((f.store.get(libraryKey("u1")) as { packs: Record<string, string[]> }).packs).toEqual({ "mervik-animals": ["sticker-mervik-dog-v1"] });
    expect(model.current.value?.stickers).toHaveLength(2);
    expect(await model.removeCollection()).toBe(true);
    expect(model.status.value).toBe("Стикерпак удалён.");
    expect(model.all.value.map((c) => c.id)).toEqual(["mine", "pack:" + kPack]);
    expect(edits(f)).toEqual([]);
    expect(await model.importCatalog("no-such-pack")).toBe(false);
  });

  it("belongs to the account it was opened for", async () => {
    const f = fake();
    const model = await opened(f);
    expect(model.sameAccount()).toBe(true);
    f.account.value = "u2";
    expect(model.sameAccount()).toBe(false);
    model.close(true);
    expect(model.isOpen.value).toBe(false);
  });

  it("asks nothing of a server without packs", async () => {
    const f = fake();
    f.packsOffered.value = false;
    const model = await opened(f);
    expect(f.calls).toEqual([]);
    expect(model.error.value).toBe("");
    expect(model.all.value.map((c) => c.id)).toEqual(["mine"]);
  });
});
