// Sending files from the page: the attach button's modes, the page's chooser and the backend's
// picker, pasted and dropped files, image compression and the video quality choice, all ending
// as jobs of the one send queue.

import { computed, effect, signal, untracked } from "@preact/signals";
import { errorText } from "../../protocol/acks";
import { kCompressionSourceLimit, kDocumentLimit } from "../sizes";
import { attachButton, fileEntriesEnabled, type AttachState } from "./buttons";
import { chooseWithInput } from "./chooser";
import { isCompressibleImage } from "./detect";
import type { SendHost } from "./host";
import { base64Of, canvasImageSource } from "./image_canvas";
import { compressImage, imageFileName } from "./image_plan";
import { AttachmentJobs, type PreparedFile } from "./jobs";
import { kSendTexts } from "./texts";
import { kMediabunnyTools } from "./video_convert";
import { kDefaultPreset, kVideoPresets, outputSize, videoBitrate, videoFileName, type VideoPreset } from "./video_plan";
import type { VideoInfo, VideoTools } from "./video_tools";

export type VideoChoice = VideoPreset["id"] | "original";

// The open "Качество видео" dialog.
export interface VideoDialog {
  file: File;
  chat: string;
  replyTo: string;
  // Undefined while the file is read; null when it cannot be.
  info: VideoInfo | null | undefined;
  convertible: boolean;
  choice: VideoChoice;
  // Conversion progress 0..100, null while not converting.
  progress: number | null;
}

export interface SendOptions {
  // The page's file chooser (`accept` as in a file input); `closed` may come before the files.
  choose?: (accept: string, multiple: boolean, closed: () => void) => Promise<File[]>;
  // A still image compressed for `SendChatImage`.
  prepareImage?: (file: File) => Promise<PreparedFile>;
  video?: VideoTools;
  // A video note is being sent: "Файл" uses the page's chooser rather than the backend's picker.
  documentsByChooser?: () => boolean;
}

async function canvasPrepare(file: File): Promise<PreparedFile> {
  let source;
  try {
    source = await canvasImageSource(file);
  } catch {
    throw kSendTexts.imageUnreadable;
  }
  try {
    const image = await compressImage(source);
    return { kind: "image", name: imageFileName(file.name, image.png), base64: await base64Of(image.blob) };
  } finally {
    source.release();
  }
}

export class AttachmentSend {
  readonly jobs: AttachmentJobs;
  // Files are dragged over the window.
  readonly dragging = signal(false);
  // "Отправить вложение" is open.
  readonly modesOpen = signal(false);
  readonly video = signal<VideoDialog | null>(null);
  private readonly choose: NonNullable<SendOptions["choose"]>;
  private readonly prepareImage: NonNullable<SendOptions["prepareImage"]>;
  private readonly tools: VideoTools;
  private readonly documentsByChooser: () => boolean;
  // Counts video dialog openings, so a late answer for an earlier one changes nothing.
  private videoTicket = 0;
  // Stops the running conversion when its dialog closes.
  private conversion: AbortController | null = null;

  constructor(
    readonly host: SendHost,
    options: SendOptions = {},
  ) {
    this.jobs = new AttachmentJobs(host);
    this.choose = options.choose ?? chooseWithInput;
    this.prepareImage = options.prepareImage ?? canvasPrepare;
    this.tools = options.video ?? kMediabunnyTools;
    this.documentsByChooser = options.documentsByChooser ?? (() => false);
    // The dialogs belong to the chat they were opened in.
    let chat = host.chat.peek();
    effect(() => {
      const next = host.chat.value;
      if (next === chat) return;
      chat = next;
      untracked(() => {
        this.modesOpen.value = false;
        this.cancelVideo();
      });
    });
  }

  // Called once the server's events exist.
  attach(): void {
    this.jobs.attach();
  }

  readonly attachState = computed<AttachState>(() => {
    const host = this.host;
    const chat = host.chat.value;
    void host.fileConnection.value;
    return {
      writable: chat !== "" && host.writable(chat),
      localMode: host.localMode(),
      modes: host.modesOffered(),
      polls: host.pollsOffered(),
      files: host.fileConnection.value !== "" && !host.localMode(),
      sending: this.jobs.running.value > 0,
    };
  });

  button(): { disabled: boolean; title: string } {
    return attachButton(this.attachState.value);
  }

  fileEntries(): boolean {
    return fileEntriesEnabled(this.attachState.value);
  }

  // The attach button: its dialog, or the files tab while the buffer is full and only files are
  // offered.
  openAttach(): void {
    const state = this.attachState.value;
    if (attachButton(state).disabled) return;
    if (!state.polls && this.host.bufferFull()) {
      this.host.openFilesTab();
      return;
    }
    this.modesOpen.value = true;
  }

  // "Опрос": the poll editor instead of a file.
  choosePoll(): void {
    this.modesOpen.value = false;
    if (this.attachState.peek().polls) this.host.openPoll();
  }

  // "Изображение": the page's chooser for images ("photo" meanwhile).
  async chooseImages(): Promise<void> {
    this.modesOpen.value = false;
    const chat = this.host.chat.peek();
    if (!this.startable(chat)) return;
    const files = await this.pick("image/*", true, "photo");
    await this.sendFiles(files, chat);
  }

  // "Видео": the page's chooser for one video, then its quality.
  async chooseVideo(): Promise<void> {
    this.modesOpen.value = false;
    const chat = this.host.chat.peek();
    if (!this.startable(chat)) return;
    const [file] = await this.pick("video/*", false, "file");
    if (!file || this.host.chat.peek() !== chat) return;
    await this.openVideo(file, chat);
  }

  // "Файл": the backend's picker, as a job of the queue; the page's chooser while a video note
  // is being sent.
  chooseDocument(): void {
    this.modesOpen.value = false;
    const chat = this.host.chat.peek();
    if (!this.startable(chat)) return;
    if (this.documentsByChooser()) {
      void this.pick("", false, "file").then((files) => this.sendFiles(files, chat));
      return;
    }
    this.jobs.queue(chat, null, this.host.replyDraft(chat));
  }

  // Files from a drop, a paste or the image chooser: prepared and queued one after another; the
  // run stops at the first that cannot be sent.
  async sendFiles(files: readonly File[], chat: string = this.host.chat.peek()): Promise<void> {
    if (files.length === 0 || !this.startable(chat)) return;
    const connection = this.host.fileConnection.peek();
    for (const file of files) {
      let prepared: PreparedFile;
      try {
        prepared = await this.prepare(file);
      } catch (err) {
        this.host.notice(errorText(err));
        return;
      }
      if (this.host.fileConnection.peek() !== connection) {
        this.host.notice(kSendTexts.noConnection);
        return;
      }
      this.jobs.queue(chat, prepared, this.host.replyDraft(chat));
    }
  }

  // Pasted data: its images are sent; anything else is left to the field it was pasted into.
  paste(event: ClipboardEvent): void {
    const target = event.target as Element | null;
    if (target && isOtherField(target)) return;
    const items = [...(event.clipboardData?.items ?? [])];
    const files = items
      .filter((i) => i.kind === "file" && i.type.toLowerCase().startsWith("image/"))
      .map((i) => i.getAsFile())
      .filter((f): f is File => f !== null);
    if (files.length === 0) return;
    event.preventDefault();
    void this.sendFiles(files);
  }

  // Drops onto the window: the composer shows the drop style while files are dragged.
  dragOver(event: DragEvent): void {
    if (!hasFiles(event.dataTransfer)) return;
    event.preventDefault();
    if (event.dataTransfer) event.dataTransfer.dropEffect = this.dropAllowed() ? "copy" : "none";
    this.dragging.value = true;
  }

  dragLeave(event: DragEvent): void {
    // Only leaving the window ends the drag, not moving between its elements.
    if (event.relatedTarget === null) this.dragging.value = false;
  }

  drop(event: DragEvent): void {
    this.dragging.value = false;
    const data = event.dataTransfer;
    if (!hasFiles(data)) return;
    event.preventDefault();
    if (!this.dropAllowed()) return;
    const items = [...(data?.items ?? [])];
    if (items.some((i) => i.kind === "file" && i.webkitGetAsEntry?.()?.isDirectory === true)) {
      this.host.notice(kSendTexts.folderDropped);
      return;
    }
    void this.sendFiles([...(data?.files ?? [])]);
  }

  // Listens on `win` for pastes and drops; returns the way to stop.
  install(win: Window): () => void {
    const paste = (e: Event) => this.paste(e as ClipboardEvent);
    const over = (e: Event) => this.dragOver(e as DragEvent);
    const leave = (e: Event) => this.dragLeave(e as DragEvent);
    const drop = (e: Event) => this.drop(e as DragEvent);
    const end = () => (this.dragging.value = false);
    win.addEventListener("paste", paste);
    win.addEventListener("dragenter", over);
    win.addEventListener("dragover", over);
    win.addEventListener("dragleave", leave);
    win.addEventListener("drop", drop);
    win.addEventListener("dragend", end);
    return () => {
      win.removeEventListener("paste", paste);
      win.removeEventListener("dragenter", over);
      win.removeEventListener("dragover", over);
      win.removeEventListener("dragleave", leave);
      win.removeEventListener("drop", drop);
      win.removeEventListener("dragend", end);
    };
  }

  // Reads `file` and opens the quality dialog for it.
  async openVideo(file: File, chat: string): Promise<void> {
    const ticket = ++this.videoTicket;
    const original = file.size <= kDocumentLimit;
    this.video.value = { file, chat, replyTo: this.host.replyDraft(chat), info: undefined, convertible: false, choice: original ? "original" : kDefaultPreset, progress: null };
    const info = await this.tools.probe(file).catch(() => null);
    const convertible = info !== null && (await this.tools.canConvert(info).catch(() => false));
    const dialog = this.video.peek();
    if (ticket !== this.videoTicket || !dialog || dialog.file !== file) return;
    const usable = convertible;
    this.video.value = { ...dialog, info, convertible: usable, choice: usable ? kDefaultPreset : dialog.choice };
  }

  chooseQuality(choice: VideoChoice): void {
    const dialog = this.video.peek();
    if (dialog && dialog.progress === null) this.video.value = { ...dialog, choice };
  }

  cancelVideo(): void {
    this.videoTicket++;
    this.conversion?.abort();
    this.conversion = null;
    this.video.value = null;
  }

  // "Отправить" in the quality dialog: the file itself, or its conversion.
  async sendVideo(): Promise<void> {
    const dialog = this.video.peek();
    if (!dialog || dialog.progress !== null) return;
    const ticket = this.videoTicket;
    const { file, chat, replyTo } = dialog;
    if (dialog.choice === "original") {
      if (file.size > kDocumentLimit) return this.host.notice(kSendTexts.documentTooLarge);
      this.video.value = null;
      this.jobs.queue(chat, { kind: "document", name: file.name, blob: file }, replyTo);
      return;
    }
    const preset = kVideoPresets.find((p) => p.id === dialog.choice);
    const info = dialog.info;
    if (!preset || !info || !dialog.convertible) return;
    const bitrate = videoBitrate(preset.bitrate, info.durationSeconds ?? 0, info.hasAudio);
    if (bitrate === null) return this.host.notice(kSendTexts.videoTooLong);
    const size = outputSize(info.width, info.height, preset);
    this.video.value = { ...dialog, progress: 0 };
    const abort = new AbortController();
    this.conversion = abort;
    let result: Blob;
    try {
      result = await this.tools.convert(
        file,
        { ...size, bitrate },
        (fraction) => {
          const now = this.video.peek();
          if (ticket === this.videoTicket && now && now.file === file) this.video.value = { ...now, progress: Math.max(0, Math.min(100, Math.floor(fraction * 100))) };
        },
        abort.signal,
      );
    } catch (err) {
      if (ticket !== this.videoTicket) return;
      const now = this.video.peek();
      if (now) this.video.value = { ...now, progress: null };
      this.host.notice(errorText(err));
      return;
    }
    if (ticket !== this.videoTicket) return;
    this.conversion = null;
    let prepared: PreparedFile;
    if (info.h264AacMp4 && result.size >= file.size) prepared = { kind: "document", name: file.name, blob: file };
    else if (result.size > kDocumentLimit) {
      this.video.value = { ...dialog, progress: null };
      return this.host.notice(kSendTexts.videoTooLong);
    } else prepared = { kind: "document", name: videoFileName(file.name), blob: result };
    this.video.value = null;
    this.jobs.queue(chat, prepared, replyTo);
  }

  private async prepare(file: File): Promise<PreparedFile> {
    if (isCompressibleImage(file)) {
      if (file.size > kCompressionSourceLimit) throw kSendTexts.sourceTooLarge;
      return this.prepareImage(file);
    }
    if (file.size > kDocumentLimit) throw kSendTexts.documentTooLarge;
    return { kind: "document", name: file.name, blob: file };
  }

  // Whether files may be sent to `chat` now; a full buffer opens the files tab instead.
  private startable(chat: string): boolean {
    if (chat === "" || !this.fileEntriesFor(chat)) return false;
    if (this.host.bufferFull()) {
      this.host.openFilesTab();
      return false;
    }
    return true;
  }

  private fileEntriesFor(chat: string): boolean {
    const host = this.host;
    return host.writable(chat) && host.modesOffered() && host.fileConnection.peek() !== "" && !host.localMode();
  }

  private dropAllowed(): boolean {
    const chat = this.host.chat.peek();
    return chat !== "" && this.fileEntriesFor(chat);
  }

  private async pick(accept: string, multiple: boolean, activity: "photo" | "file"): Promise<File[]> {
    this.host.beginActivity(activity);
    try {
      return await this.choose(accept, multiple, () => this.host.finishActivity(activity));
    } catch {
      return [];
    } finally {
      this.host.finishActivity(activity);
    }
  }
}

function hasFiles(data: DataTransfer | null | undefined): boolean {
  return data !== null && data !== undefined && [...data.types].includes("Files");
}

// A field of its own (a search box, a dialog's input) keeps what is pasted into it; the draft
// does not.
function isOtherField(target: Element): boolean {
  if (target.id === "draft") return false;
  const field = target.closest("input, textarea, select, [contenteditable='true'], [contenteditable='']");
  return field !== null && field.id !== "draft";
}
