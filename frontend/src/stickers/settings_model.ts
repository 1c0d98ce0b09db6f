// The sticker settings: the collections (own uploads and links, own and imported server packs),
// deleting and re-cropping stickers, adding by link or by upload through the crop step, making,
// sharing and publishing packs, importing friends' packs and saving a sticker seen in a chat.
// Every action runs alone and is dropped when the account or the connection changes meanwhile.

import { computed, signal } from "@preact/signals";
import { errorText } from "../protocol/acks";
import { isStickerLink } from "../conversation/message_parts";
import { collections, kMineCollection, packCollection, type Collection, type PickerSticker, type UploadedSticker } from "./collections";
import { emptyLibrary, libraryKey, readLibrary, withCatalogPack, withLink, withoutCatalogPack, withoutLink, type StickerLibrary } from "./library";
import { catalogCollection, catalogName, kCatalogPacks, type CatalogPack } from "./catalog";
import { readFriendPacks, readOwnedPacks, readPack, type ServerPack } from "./packs";
import { addedText, kSettingsTexts, titleProblem } from "./settings_texts";
import { kStickerImageTexts, kStickerSourceMaxBytes, type PreparedSticker } from "./sticker_image";

export interface StickerSettingsHost {
  account(): string;
  session(): string;
  storageGet(key: string): unknown;
  storageSet(key: string, value: unknown): void;
  uploaded(): readonly UploadedSticker[];
  reloadBuffer(): Promise<void> | void;
  call(method: string, ...args: unknown[]): Promise<unknown>;
  // Whether the picture at the link loads through the media relay.
  checkImage(link: string): Promise<boolean>;
  // The picture of a sticker as a file, for re-cropping.
  fetchSticker(sticker: PickerSticker): Promise<File>;
  friends(): readonly { id: string; name: string }[];
  // What the server offers: uploaded stickers (the buffer's "stickers/") and server packs.
  uploadsOffered(): boolean;
  packsOffered(): boolean;
  // The outside catalogue's origin ("" = none), asked of the backend once.
  catalogOrigin(): string;
  loadCatalog(): void;
}

export type SettingsMode = "view" | "manage" | "crop";

// A sticker of a chat message the dialog was opened for.
export interface MessageSticker {
  room: string;
  messageId: string;
  stickerId: string;
  link: string;
}

// One picture waiting in the crop step.
export interface CropStep {
  file: File;
  index: number;
  count: number;
  // Re-cropping this sticker instead of adding a new one.
  recrop: PickerSticker | null;
}

// Where a chat message's sticker may be saved: a copy of an uploaded sticker belongs to one of
// the account's own server packs (the server answers a copy with the pack it went to); a link
// may also go to the library. Imported packs are the author's and catalogue packs local.
export function saveTargets(model: Pick<StickerSettings, "packs">, from: MessageSticker): string[] {
  const own = model.packs.value.filter((p) => !p.imported).map((p) => packCollection(p.id));
  return from.stickerId === "" ? [kMineCollection, ...own] : own;
}

export class StickerSettings {
  uploadsOffered(): boolean {
    return this.host.uploadsOffered();
  }

  packsOffered(): boolean {
    return this.host.packsOffered();
  }

  readonly isOpen = signal(false);
  readonly library = signal<StickerLibrary>(emptyLibrary());
  readonly packs = signal<readonly ServerPack[]>([]);
  readonly friendPacks = signal<readonly ServerPack[]>([]);
  readonly selected = signal<string>(kMineCollection);
  readonly mode = signal<SettingsMode>("view");
  readonly busy = signal(false);
  readonly error = signal("");
  readonly status = signal("");
  readonly cropping = signal<CropStep | null>(null);
  readonly accessOpen = signal(false);
  readonly fromMessage = signal<MessageSticker | null>(null);
  // A pack shown from a chat message that the account does not own.
  readonly messagePack = signal<ServerPack | null>(null);
  private queue: File[] = [];
  private added = 0;
  // The account the dialog was opened for: another one closes it.
  private openedFor = "";

  constructor(private readonly host: StickerSettingsHost) {}

  readonly all = computed<Collection[]>(() => collections(this.library.value, this.host.uploaded(), this.packs.value, this.host.catalogOrigin()));
  // The imported catalogue pack shown, if the current collection is one.
  readonly currentCatalog = computed<CatalogPack | undefined>(() => kCatalogPacks.find((p) => catalogCollection(p.id) === this.current.value?.id));
  readonly current = computed<Collection | undefined>(() => this.all.value.find((c) => c.id === this.selected.value) ?? this.all.value[0]);
  readonly currentPack = computed<ServerPack | undefined>(() => this.packs.value.find((p) => packCollection(p.id) === this.current.value?.id));

  // Resolves once the collections (and a message's pack) are loaded.
  open(from: MessageSticker | null = null, showPack = false): Promise<void> {
    this.isOpen.value = true;
    this.openedFor = this.host.account();
    this.selected.value = kMineCollection;
    this.mode.value = "view";
    this.error.value = "";
    this.status.value = "";
    this.fromMessage.value = showPack ? null : from;
    this.messagePack.value = null;
    this.cropping.value = null;
    this.accessOpen.value = false;
    return this.load().then(() => (from && showPack ? this.showMessagePack(from) : undefined));
  }

  // Whether the dialog still belongs to the signed-in account.
  sameAccount(): boolean {
    return this.host.account() === this.openedFor;
  }

  close(force = false): void {
    if (this.busy.peek() && !force) return;
    this.isOpen.value = false;
    this.cropping.value = null;
    this.accessOpen.value = false;
    this.queue = [];
  }

  select(collection: string): void {
    this.selected.value = collection;
    this.mode.value = "view";
  }

  // The library and the packs again (the buffer too).
  async load(): Promise<void> {
    const account = this.host.account();
    const session = this.host.session();
    this.library.value = account === "" ? emptyLibrary() : readLibrary(this.host.storageGet(libraryKey(account)));
    if (session === "") return;
    this.host.loadCatalog();
    void this.host.reloadBuffer();
    if (!this.host.packsOffered()) {
      this.packs.value = [];
      this.friendPacks.value = [];
      return;
    }
    try {
      const answer = await this.host.call("StickerPacks", session);
      if (this.host.account() !== account || this.host.session() !== session) return;
      this.packs.value = readOwnedPacks(answer);
      this.friendPacks.value = readFriendPacks(answer);
    } catch {
      if (this.host.account() === account) this.error.value = kSettingsTexts.packsFailed;
    }
  }

  // Runs one action at a time; its text (or error) shows unless the account or connection changed.
  private async run(action: (session: string, account: string) => Promise<string | void>): Promise<boolean> {
    if (this.busy.peek()) return false;
    const account = this.host.account();
    const session = this.host.session();
    if (session === "" || account === "") return false;
    this.busy.value = true;
    this.error.value = "";
    this.status.value = "";
    const same = () => this.host.account() === account && this.host.session() === session;
    try {
      const text = await action(session, account);
      if (!same()) return false;
      if (text) this.status.value = text;
      await this.load();
      return true;
    } catch (err) {
      if (same()) this.error.value = errorText(err);
      return false;
    } finally {
      this.busy.value = false;
    }
  }

  private storeLibrary(account: string, change: (l: StickerLibrary) => StickerLibrary): void {
    const key = libraryKey(account);
    const next = change(readLibrary(this.host.storageGet(key)));
    this.host.storageSet(key, next);
    this.library.value = next;
  }

  private packOf(collection: string): ServerPack | undefined {
    return this.packs.peek().find((p) => packCollection(p.id) === collection);
  }

  deleteSticker(sticker: PickerSticker): Promise<boolean> {
    const catalog = kCatalogPacks.find((p) => catalogCollection(p.id) === sticker.collection);
    return this.run(async (session, account) => {
      if (catalog && sticker.source.kind === "link") {
        // A catalogue sticker is only hidden here; the pack stays whole in the catalogue.
        const name = catalogName(this.host.catalogOrigin(), sticker.source.link);
        this.storeLibrary(account, (l) => withCatalogPack(l, catalog.id, [...(l.packs[catalog.id] ?? []), name]));
      } else if (sticker.source.kind === "uploaded") await this.host.call("DeleteSticker", session, sticker.source.stickerId);
      else if (sticker.source.packId !== "") await this.host.call("EditStickerPack", session, "removeURL", sticker.source.packId, sticker.source.link);
      else this.storeLibrary(account, (l) => withoutLink(l, sticker.key));
    });
  }

  removeCollection(): Promise<boolean> {
    const catalog = this.currentCatalog.peek();
    if (catalog) {
      return this.run(async (_session, account) => {
        this.storeLibrary(account, (l) => withoutCatalogPack(l, catalog.id));
        this.selected.value = kMineCollection;
        return kSettingsTexts.packRemoved;
      });
    }
    const pack = this.currentPack.peek();
    if (!pack) return Promise.resolve(false);
    return this.run(async (session) => {
      await this.host.call("EditStickerPack", session, "remove", pack.id, "");
      this.selected.value = kMineCollection;
      return kSettingsTexts.packRemoved;
    });
  }

  createPack(title: string): Promise<boolean> {
    const problem = titleProblem(title);
    if (problem !== "") {
      this.error.value = problem;
      return Promise.resolve(false);
    }
    return this.run(async (session) => {
      const id = await this.host.call("EditStickerPack", session, "create", "", title.trim());
      if (typeof id === "string" && id !== "") this.selected.value = packCollection(id);
    });
  }

  // A link into the current collection; `check` loads the picture through the relay first.
  addLink(link: string, check = true, collection = this.current.peek()?.id ?? kMineCollection): Promise<boolean> {
    const trimmed = link.trim();
    if (!isStickerLink(trimmed)) {
      this.error.value = kSettingsTexts.linkHint;
      return Promise.resolve(false);
    }
    const pack = this.packOf(collection);
    const present = pack ? pack.urls.includes(trimmed) : this.library.peek().stickers.includes(trimmed);
    if (present) {
      this.error.value = kSettingsTexts.duplicate;
      return Promise.resolve(false);
    }
    return this.run(async (session, account) => {
      if (check) {
        this.status.value = kSettingsTexts.checking;
        if (!(await this.host.checkImage(trimmed))) throw kSettingsTexts.linkFailed;
        this.status.value = "";
      }
      if (pack) await this.host.call("EditStickerPack", session, "addURL", pack.id, trimmed);
      else this.storeLibrary(account, (l) => withLink(l, trimmed));
    });
  }

  // Files chosen for upload: each goes through the crop step in turn.
  upload(files: readonly File[]): void {
    if (files.length === 0 || this.busy.peek() || !this.host.uploadsOffered()) return;
    if (files.some((f) => f.size > kStickerSourceMaxBytes)) {
      this.error.value = kStickerImageTexts.tooLarge;
      return;
    }
    this.error.value = "";
    this.status.value = "";
    this.queue = [...files];
    this.added = 0;
    this.cropping.value = { file: this.queue[0]!, index: 1, count: this.queue.length, recrop: null };
  }

  async recrop(sticker: PickerSticker): Promise<void> {
    if (this.busy.peek()) return;
    try {
      const file = await this.host.fetchSticker(sticker);
      this.cropping.value = { file, index: 1, count: 1, recrop: sticker };
    } catch {
      this.error.value = kStickerImageTexts.unreadable;
    }
  }

  private next(): void {
    const step = this.cropping.peek();
    if (!step || step.recrop || step.index >= step.count) {
      this.cropping.value = null;
      if (step && !step.recrop && this.added > 0) this.status.value = addedText(this.added);
      this.queue = [];
      return;
    }
    this.cropping.value = { file: this.queue[step.index]!, index: step.index + 1, count: step.count, recrop: null };
  }

  skip(): void {
    if (!this.busy.peek()) this.next();
  }

  // The crop step's picture, prepared, goes to the current collection (or replaces the re-cropped one).
  async saveCropped(prepare: () => Promise<PreparedSticker>): Promise<void> {
    const step = this.cropping.peek();
    if (!step) return;
    const collection = step.recrop?.collection ?? this.current.peek()?.id ?? kMineCollection;
    const pack = this.packOf(collection)?.id ?? "";
    const ok = await this.run(async (session, account) => {
      const sticker = await prepare();
      const source = step.recrop?.source;
      const replace = source?.kind === "uploaded" ? source.stickerId : "";
      await this.host.call("SaveSticker", session, pack, sticker.name, sticker.data, replace, sticker.crop);
      // A re-cropped link becomes an upload: the link goes.
      if (source?.kind === "link") {
        if (source.packId !== "") await this.host.call("EditStickerPack", session, "removeURL", source.packId, source.link);
        else this.storeLibrary(account, (l) => withoutLink(l, source.link));
      }
    });
    if (!ok) return;
    if (!step.recrop) this.added += 1;
    this.next();
  }

  publish(publish: boolean): Promise<boolean> {
    const pack = this.currentPack.peek();
    if (!pack) return Promise.resolve(false);
    return this.run(async (session) => {
      await this.host.call("EditStickerPack", session, publish ? "publish" : "unpublish", pack.id, "");
    });
  }

  share(friendIds: readonly string[]): Promise<boolean> {
    const pack = this.currentPack.peek();
    if (!pack) return Promise.resolve(false);
    if (friendIds.length === 0) {
      this.error.value = kSettingsTexts.chooseFriend;
      return Promise.resolve(false);
    }
    return this.run(async (session) => {
      await this.host.call("EditStickerPack", session, "share", pack.id, JSON.stringify(friendIds));
    });
  }

  updateImported(): Promise<boolean> {
    const pack = this.currentPack.peek();
    if (!pack) return Promise.resolve(false);
    return this.run(async (session) => {
      await this.host.call("EditStickerPack", session, "update", pack.id, "");
    });
  }

  importPack(packId: string): Promise<boolean> {
    return this.run(async (session) => {
      await this.host.call("EditStickerPack", session, "import", packId, "");
      this.selected.value = packCollection(packId);
      this.messagePack.value = null;
    });
  }

  // A catalogue pack into the library, whole.
  importCatalog(packId: string): Promise<boolean> {
    if (!kCatalogPacks.some((p) => p.id === packId) || this.host.catalogOrigin() === "") return Promise.resolve(false);
    return this.run(async (_session, account) => {
      this.storeLibrary(account, (l) => (l.packs[packId] ? l : withCatalogPack(l, packId)));
      this.selected.value = catalogCollection(packId);
    });
  }

  // The chat message's sticker into a collection: an uploaded one is copied by the server, a
  // link is added like a link without loading it again.
  saveFromMessage(collection: string): Promise<boolean> {
    const from = this.fromMessage.peek();
    if (!from) return Promise.resolve(false);
    if (!saveTargets(this, from).includes(collection)) {
      this.error.value = kSettingsTexts.packFirst;
      return Promise.resolve(false);
    }
    if (from.stickerId === "") {
      return this.addLink(from.link, false, collection).then((ok) => {
        if (ok) this.finishSave(collection);
        return ok;
      });
    }
    const pack = this.packOf(collection)?.id ?? "";
    return this.run(async (session) => {
      await this.host.call("CopyMessageSticker", session, from.room, from.messageId, pack);
      return kSettingsTexts.saved;
    }).then((ok) => {
      if (ok) this.finishSave(collection);
      return ok;
    });
  }

  private finishSave(collection: string): void {
    this.fromMessage.value = null;
    this.selected.value = collection;
    this.status.value = kSettingsTexts.saved;
  }

  // The pack a message's sticker comes from: the own one is opened, another offered for import.
  private async showMessagePack(from: MessageSticker): Promise<void> {
    await this.run(async (session) => {
      const pack = readPack(await this.host.call("StickerMessagePack", session, from.room, from.messageId));
      if (!pack) return;
      if (this.packs.peek().some((p) => p.id === pack.id)) this.selected.value = packCollection(pack.id);
      else this.messagePack.value = pack;
    });
    // Once owned (imported here or elsewhere) the dialog switches to it.
    const shown = this.messagePack.peek();
    if (shown && this.packs.peek().some((p) => p.id === shown.id)) {
      this.selected.value = packCollection(shown.id);
      this.messagePack.value = null;
    }
  }
}
