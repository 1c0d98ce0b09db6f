// The page's attachment state: the file connection every call and asset URL uses, the running
// transfers, paused downloads, copy statuses, the buffer's incoming files and the buffer itself.
// Everything tied to a connection is dropped when the file connection (or the account) changes,
// so a late answer or event of an old connection never shows.

import { batch, effect, signal } from "@preact/signals";
import type { Feature } from "../capabilities";
import * as cmd from "../protocol/commands";
import { hasFlag } from "../protocol/flags";
import type { ServerEvent } from "../session";
import { BufferLoader } from "./buffer_loader";
import type { CardFacts, CopyStatus } from "./card_status";
import { bufferFull, type FileBuffer } from "./files";
import type { AttachmentHost } from "./host";
import type { Transfer } from "./transfer_label";
import type { SettingsTabId } from "../settings/tabs";

const kCopyStatuses = new Set<string>(["available", "unavailable", "paused"]);

// The image the viewer shows.
export interface ViewedImage {
  id: string;
  name: string;
  size: number;
  url: string;
  width: number;
  height: number;
}

// The viewer's menu of its picture, opened at a point of the window.
export interface ImageMenuAt {
  x: number;
  y: number;
  image: ViewedImage;
}

export class AttachmentModel {
  // The live attempt while the server offers files, the local history's id in local mode, else "".
  readonly connection = signal("");
  readonly upload = signal<Transfer | null>(null);
  // File id → its running download.
  readonly downloads = signal<ReadonlyMap<string, Transfer>>(new Map());
  // Downloads the user cancelled on this connection.
  readonly paused = signal<ReadonlySet<string>>(new Set());
  readonly copies = signal<ReadonlyMap<string, CopyStatus>>(new Map());
  readonly incoming = signal<ReadonlySet<string>>(new Set());
  // Null before the first answer and without a buffer.
  readonly buffer = signal<FileBuffer | null>(null);
  // The buffer was asked and answered (or failed) at least once on this connection.
  readonly bufferAnswered = signal(false);
  // A send found no room: the hint says to free some until the settings close (the buffer may
  // have room, only not enough for that file).
  readonly needsRoom = signal(false);
  // File id → a counter that moves whenever its card must ask for its local copy again.
  readonly revisions = signal<ReadonlyMap<string, number>>(new Map());
  // The local copies are being deleted: cards show their titles only, nothing plays them.
  readonly clearing = signal(false);
  readonly viewer = signal<ViewedImage | null>(null);
  // The settings dialog's open tab ("" while closed).
  readonly settingsTab = signal<"" | SettingsTabId>("");
  // The files tab's sizes: null while unknown, NaN after a failure.
  readonly localSize = signal<number | null>(null);
  readonly cacheSize = signal<number | null>(null);

  private account = "";
  private readonly loader: BufferLoader;
  private readonly resetListeners = new Set<() => void>();
  private stops: (() => void)[] = [];

  constructor(private readonly host: AttachmentHost) {
    this.loader = new BufferLoader({
      connection: () => (host.can("fileBuffer") ? this.liveConnection() : ""),
      load: (connection) => this.call("AttachmentBuffer", connection),
      loaded: (buffer) => this.takeBuffer(buffer),
      failed: (error) => {
        this.bufferAnswered.value = true;
        host.notice.show(error);
      },
    });
  }

  // Follows the connection state and the open chat from now on.
  attach(): void {
    this.detach();
    const s = this.host.state;
    this.stops.push(
      effect(() => {
        void s.localSession.value;
        void s.online.value;
        void s.fileKey.value;
        void s.subject.value;
        this.sync();
      }),
    );
    let chat = s.chat.peek();
    this.stops.push(
      effect(() => {
        if (s.chat.value === chat) return;
        chat = s.chat.value;
        this.chatChanged();
      }),
    );
  }

  dispose(): void {
    this.detach();
    this.loader.dispose();
  }

  // Called when the connection may have changed (every "state"): a new file connection or
  // account resets everything of the old one.
  sync(): void {
    const next = this.currentConnection();
    const account = this.host.state.subject.peek();
    if (next === this.connection.peek() && account === this.account) return;
    this.account = account;
    this.reset(next);
  }

  // The sending side hears of resets to abandon its jobs; the result unsubscribes.
  onReset(fn: () => void): () => void {
    this.resetListeners.add(fn);
    return () => this.resetListeners.delete(fn);
  }

  // The live file connection, for calls that need the server (not the local history).
  liveConnection(): string {
    const c = this.connection.peek();
    return c !== "" && c !== this.host.state.localSession.peek() ? c : "";
  }

  get full(): boolean {
    return bufferFull(this.buffer.value);
  }

  reloadBuffer(): void {
    this.loader.request();
  }

  // Opens the settings on the files tab (which loads the buffer); `needsRoom`: a send found the
  // buffer without room, so the tab says how to free some.
  openFilesTab(needsRoom = false): void {
    batch(() => {
      if (needsRoom) this.needsRoom.value = true;
      this.settingsTab.value = "files";
    });
  }

  can(feature: Feature): boolean {
    return this.host.can(feature);
  }

  closeSettings(): void {
    batch(() => {
      this.settingsTab.value = "";
      this.needsRoom.value = false;
    });
  }

  // The facts a card without a local copy is drawn from.
  facts(id: string, size: number): CardFacts {
    return {
      connected: this.connection.value !== "",
      downloading: this.downloads.value.has(id),
      paused: this.paused.value.has(id),
      copy: this.copies.value.get(id) ?? "",
      incoming: this.incoming.value.has(id),
      size,
      copies: hasFlag(this.host.state.flags.value, "attachmentCopies"),
    };
  }

  revision(id: string): number {
    return this.revisions.value.get(id) ?? 0;
  }

  handle(event: ServerEvent, local: boolean): void {
    if (local) return;
    switch (event.type) {
      case "filesChanged":
        this.reloadBuffer();
        break;
      case "attachmentUpdated":
        if (typeof event.value === "string") this.redraw([event.value]);
        break;
      case "attachmentCopyStatus":
        this.copyStatus(event);
        break;
      case "attachmentTransfer":
        this.transfer(event.transfer);
        break;
    }
  }

  // The local type of a file's copy ("" when there is none or the connection changed meanwhile).
  async localType(id: string): Promise<string> {
    const connection = this.connection.peek();
    if (connection === "" || !this.host.can("attachmentCards")) return "";
    const type = await this.call<unknown>("LocalAttachmentType", connection, id).catch(() => "");
    return typeof type === "string" && this.connection.peek() === connection ? type : "";
  }

  async download(id: string): Promise<void> {
    const connection = this.liveConnection();
    if (connection === "") return;
    try {
      await this.call("ResumeAttachmentDownload", connection, id);
      if (this.connection.peek() !== connection) return;
      this.setPaused(id, false);
      this.redraw([id]);
    } catch (err) {
      if (this.connection.peek() === connection) this.host.notice.show(err);
    }
  }

  async save(id: string, name: string): Promise<void> {
    const connection = this.connection.peek();
    if (connection === "") return;
    await this.call("SaveAttachment", connection, id, name).catch((err: unknown) => this.host.notice.show(err));
  }

  // Cancels a download (its file id) or the upload (""); a refusal restores the button.
  async cancelTransfer(id: string): Promise<void> {
    const connection = this.liveConnection();
    if (connection === "" || !this.markCanceling(id, true)) return;
    let cancelled = false;
    try {
      cancelled = (await this.call<unknown>("CancelAttachmentTransfer", connection, id)) === true;
    } catch (err) {
      if (this.connection.peek() === connection) this.host.notice.show(err);
    }
    if (this.connection.peek() !== connection) return;
    if (!cancelled) this.markCanceling(id, false);
    else if (id !== "") this.setPaused(id, true);
  }

  // "Отменить доставку" of an outgoing file.
  async cancelDelivery(id: string): Promise<void> {
    const connection = this.liveConnection();
    if (connection === "") return;
    try {
      await this.call("CancelAttachment", connection, id);
    } catch (err) {
      if (this.connection.peek() === connection) this.host.notice.show(err);
    }
    if (this.connection.peek() === connection) this.reloadBuffer();
  }

  // "Удалить стикер": an uploaded sticker leaves the buffer (and the room it took).
  async deleteSticker(id: string): Promise<void> {
    const connection = this.liveConnection();
    if (connection === "") return;
    try {
      await this.call("DeleteSticker", connection, id);
    } catch (err) {
      if (this.connection.peek() === connection) this.host.notice.show(err);
    }
    if (this.connection.peek() === connection) this.reloadBuffer();
  }

  // "Показать": the file's message in its chat.
  show(roomId: string, attachmentId: string): void {
    this.closeSettings();
    this.host.send(cmd.browse(roomId, attachmentId));
  }

  async refreshLocalSize(): Promise<void> {
    const account = this.host.state.subject.peek();
    if (account === "" || !this.host.can("localAttachments")) return;
    const size = await this.call<unknown>("LocalAttachmentSize", account).catch(() => NaN);
    if (this.host.state.subject.peek() === account) this.localSize.value = typeof size === "number" ? size : NaN;
  }

  async refreshCacheSize(): Promise<void> {
    if (!this.host.can("mediaCacheSize")) return;
    const size = await this.call<unknown>("MediaCacheSize").catch(() => NaN);
    this.cacheSize.value = typeof size === "number" ? size : NaN;
  }

  // Deletes the account's downloaded copies: the viewer closes and players return to titles
  // first, so nothing plays a copy that is about to go. Rejects with the backend's text.
  async clearLocal(): Promise<void> {
    const account = this.host.state.subject.peek();
    batch(() => {
      this.viewer.value = null;
      this.clearing.value = true;
    });
    try {
      await this.call("ClearLocalAttachments", account);
    } finally {
      batch(() => {
        this.clearing.value = false;
        this.revisions.value = bumpAll(this.revisions.peek());
      });
    }
    await this.refreshLocalSize();
  }

  async clearCache(): Promise<void> {
    await this.call("ClearMediaCache");
    await this.refreshCacheSize();
  }

  // The viewer belongs to the old chat, and copy statuses are kept for the open chat's files
  // only (the new chat's come as it opens).
  chatChanged(): void {
    batch(() => {
      this.viewer.value = null;
      if (this.copies.peek().size > 0) {
        const ids = [...this.copies.peek().keys()];
        this.copies.value = new Map();
        this.redraw(ids);
      }
    });
  }

  private detach(): void {
    for (const stop of this.stops.splice(0)) stop();
  }

  private currentConnection(): string {
    const s = this.host.state;
    if (s.localSession.peek() !== "") return s.localSession.peek();
    if (s.online.peek() && s.fileKey.peek() && this.host.can("files")) return this.host.session?.id ?? "";
    return "";
  }

  private reset(connection: string): void {
    batch(() => {
      this.connection.value = connection;
      this.upload.value = null;
      this.downloads.value = new Map();
      this.paused.value = new Set();
      this.copies.value = new Map();
      this.incoming.value = new Set();
      this.buffer.value = null;
      this.bufferAnswered.value = false;
      this.needsRoom.value = false;
      this.viewer.value = null;
      this.localSize.value = null;
      this.revisions.value = bumpAll(this.revisions.peek());
    });
    this.loader.reset();
    for (const fn of [...this.resetListeners]) fn();
    if (this.liveConnection() !== "") this.loader.request();
  }

  private call<T>(method: string, ...args: unknown[]): Promise<T> {
    const bridge = this.host.bridge;
    if (!bridge) return Promise.reject("");
    return bridge.call<T>(method, ...args);
  }

  private takeBuffer(buffer: FileBuffer | null): void {
    const before = this.incoming.peek();
    const after = new Set((buffer?.incoming ?? []).map((f) => f.id));
    const changed = [...before].filter((id) => !after.has(id)).concat([...after].filter((id) => !before.has(id)));
    batch(() => {
      this.buffer.value = buffer;
      this.bufferAnswered.value = true;
      if (changed.length > 0) {
        this.incoming.value = after;
        this.redraw(changed);
      }
    });
  }

  private copyStatus(event: ServerEvent): void {
    const id = typeof event.value === "string" ? event.value : "";
    if (id === "" || event.room !== this.host.state.chat.peek()) return;
    const status = typeof event.status === "string" ? event.status : "";
    const next = new Map(this.copies.peek());
    if (kCopyStatuses.has(status)) next.set(id, status as CopyStatus);
    else next.delete(id);
    batch(() => {
      this.copies.value = next;
      this.redraw([id]);
    });
  }

  private transfer(raw: unknown): void {
    if (typeof raw !== "object" || raw === null) return;
    const r = raw as Record<string, unknown>;
    const str = (v: unknown) => (typeof v === "string" ? v : "");
    const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) && v >= 0 ? v : 0);
    const id = str(r.id);
    const state = str(r.state);
    const previous = id === "" ? this.upload.peek() : this.downloads.peek().get(id);
    if (state !== "progress") {
      batch(() => {
        if (id === "") this.upload.value = null;
        else {
          const next = new Map(this.downloads.peek());
          next.delete(id);
          this.downloads.value = next;
          // Only the user stops a transfer: a stopped download stays paused.
          if (state === "canceled") this.setPaused(id, true);
          this.redraw([id]);
        }
      });
      if (state === "finished" && id !== "") void this.refreshLocalSize();
      return;
    }
    const t: Transfer = { id, name: str(r.name), bytes: num(r.bytes), total: num(r.total), state, clientTag: str(r.clientTag), canceling: previous?.canceling ?? false };
    batch(() => {
      if (id === "") this.upload.value = t;
      else {
        const next = new Map(this.downloads.peek());
        next.set(id, t);
        this.downloads.value = next;
        if (!previous) this.redraw([id]);
      }
    });
  }

  // Marks a transfer as being cancelled (or not); false when there is no such transfer.
  private markCanceling(id: string, canceling: boolean): boolean {
    if (id === "") {
      const t = this.upload.peek();
      if (!t) return false;
      this.upload.value = { ...t, canceling };
      return true;
    }
    const t = this.downloads.peek().get(id);
    if (!t) return false;
    const next = new Map(this.downloads.peek());
    next.set(id, { ...t, canceling });
    this.downloads.value = next;
    return true;
  }

  private setPaused(id: string, paused: boolean): void {
    if (this.paused.peek().has(id) === paused) return;
    const next = new Set(this.paused.peek());
    if (paused) next.add(id);
    else next.delete(id);
    this.paused.value = next;
  }

  // The cards of `ids` ask for their local copies again.
  redraw(ids: readonly string[]): void {
    const next = new Map(this.revisions.peek());
    for (const id of ids) next.set(id, (next.get(id) ?? 0) + 1);
    this.revisions.value = next;
  }
}

// Every card asks again (after a reset or clearing): one counter moves for all.
function bumpAll(revisions: ReadonlyMap<string, number>): ReadonlyMap<string, number> {
  const next = new Map<string, number>();
  for (const [id, n] of revisions) next.set(id, n + 1);
  next.set("", (revisions.get("") ?? 0) + 1);
  return next;
}
