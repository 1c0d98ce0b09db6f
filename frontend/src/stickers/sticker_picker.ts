// The stickers tab's state: the library and the server packs reloaded when the picker opens,
// the collection opened, the images that failed, and sending through the one send queue (a
// successful send counts the sticker).

import { computed, signal } from "@preact/signals";
import type { StickerChoice } from "../protocol/commands";
import { errorText } from "../protocol/acks";
import { kTexts as kProtocolTexts } from "../protocol/texts";
import type { SendJob, SendJobKind } from "../conversation/send_queue";
import { choiceOf, collections, pickerCollections, type Collection, type OwnedPack, type PickerSticker, type UploadedSticker } from "./collections";
import { counted, emptyLibrary, libraryKey, readLibrary, type StickerLibrary } from "./library";
import { readOwnedPacks } from "./packs";
import type { EmojiPickerHeight } from "../settings/preferences";
import type { MessageSticker } from "./settings_model";

export const kStickerTexts = {
  unavailable: "Стикер недоступен",
  allPacks: "Все паки",
  packsFailed: "Не удалось загрузить стикерпаки.",
} as const;

export interface StickerPickerHost {
  account(): string;
  // The connection attempt's id ("" offline).
  session(): string;
  chat(): string;
  storageGet(key: string): unknown;
  storageSet(key: string, value: unknown): void;
  // The buffer's uploaded stickers ([] where uploads are not offered).
  uploaded(): readonly UploadedSticker[];
  reloadBuffer(): void;
  // Server packs are offered (the flag and the methods).
  packsOffered(): boolean;
  call(method: string, ...args: unknown[]): Promise<unknown>;
  takeReply(chat: string): string;
  // The one send queue.
  enqueue(kind: SendJobKind, chat: string, parts: Pick<SendJob, "run" | "skip">): void;
  // Sends the sticker message; resolves once it is done (acknowledged where the server does).
  sendSticker(chat: string, choice: StickerChoice, replyTo: string): Promise<void>;
  notice(text: string): void;
  close(): void;
  // The account's choice of the popover's height.
  pickerHeight(): EmojiPickerHeight;
  // The sticker settings can be opened (uploads or server packs are offered).
  settingsOffered(): boolean;
  openSettings(from?: MessageSticker, showPack?: boolean): void;
  catalogOrigin(): string;
  loadCatalog(): void;
}

export class StickerPicker {
  readonly library = signal<StickerLibrary>(emptyLibrary());
  readonly packs = signal<readonly OwnedPack[]>([]);
  readonly packsError = signal("");
  // The collection shown whole, or null for the list of all.
  readonly opened = signal<string | null>(null);
  // The list's scroll position when a collection was opened, restored by "Все паки".
  listScroll = 0;
  // Sticker keys (collection + key) whose image failed to load.
  readonly failed = signal<ReadonlySet<string>>(new Set());
  private loads = 0;

  constructor(private readonly host: StickerPickerHost) {}

  readonly all = computed<Collection[]>(() => collections(this.library.value, this.host.uploaded(), this.packs.value, this.host.catalogOrigin()));
  readonly shown = computed<Collection[]>(() => pickerCollections(this.library.value, this.all.value));

  // Opening the picker: the library again, the buffer and the server packs.
  async load(): Promise<void> {
    const account = this.host.account();
    const session = this.host.session();
    const ticket = ++this.loads;
    this.library.value = account === "" ? emptyLibrary() : readLibrary(this.host.storageGet(libraryKey(account)));
    this.opened.value = null;
    this.packsError.value = "";
    if (session === "") return;
    this.host.loadCatalog();
    this.host.reloadBuffer();
    if (!this.host.packsOffered()) {
      this.packs.value = [];
      return;
    }
    try {
      const packs = readOwnedPacks(await this.host.call("StickerPacks", session));
      if (ticket === this.loads && this.host.account() === account) this.packs.value = packs;
    } catch {
      if (ticket === this.loads) this.packsError.value = kStickerTexts.packsFailed;
    }
  }

  session(): string {
    return this.host.session();
  }

  uploaded(): readonly UploadedSticker[] {
    return this.host.uploaded();
  }

  settingsOffered(): boolean {
    return this.host.settingsOffered();
  }

  packsOffered(): boolean {
    return this.host.packsOffered();
  }

  openSettings(): void {
    this.host.openSettings();
  }

  // From a chat message's sticker: save it into a collection, or show the pack it comes from.
  openFromMessage(from: MessageSticker, showPack: boolean): void {
    this.host.openSettings(from, showPack);
  }

  pickerHeight(): EmojiPickerHeight {
    return this.host.pickerHeight();
  }

  // The tab is shown while there is something to send or packs to load.
  offered(): boolean {
    return this.host.session() !== "" && this.host.chat() !== "" && (this.shown.value.length > 0 || this.host.packsOffered() || this.host.settingsOffered());
  }

  open(collection: string | null, scroll = 0): void {
    if (collection !== null) this.listScroll = scroll;
    this.opened.value = collection;
  }

  markFailed(sticker: PickerSticker): void {
    const key = failKey(sticker);
    if (this.failed.peek().has(key)) return;
    this.failed.value = new Set([...this.failed.peek(), key]);
  }

  isFailed(sticker: PickerSticker): boolean {
    return this.failed.value.has(failKey(sticker));
  }

  // Queues the sticker in the open chat and closes the picker.
  send(sticker: PickerSticker): void {
    const chat = this.host.chat();
    const account = this.host.account();
    if (chat === "" || this.isFailed(sticker)) return;
    const replyTo = this.host.takeReply(chat);
    this.host.close();
    this.host.enqueue("sticker", chat, {
      run: async () => {
        try {
          await this.host.sendSticker(chat, choiceOf(sticker), replyTo);
        } catch (err) {
          this.host.notice(errorText(err));
          return;
        }
        if (this.host.account() === account) this.count(account, sticker);
      },
      skip: (reason) => {
        if (reason !== kProtocolTexts.signedOut) this.host.notice(reason);
      },
    });
  }

  // The stored library is read again, so counts of another window are kept.
  private count(account: string, sticker: PickerSticker): void {
    const key = libraryKey(account);
    const next = counted(readLibrary(this.host.storageGet(key)), sticker.collection, sticker.key);
    this.host.storageSet(key, next);
    this.library.value = next;
  }
}

const failKey = (s: PickerSticker): string => JSON.stringify([s.collection, s.key]);
