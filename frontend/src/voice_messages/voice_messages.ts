// Voice messages and video notes in the page: whether the microphone button and "Записать
// кружочек" are offered, the one recorder of each for the open chat, the button's gesture, and
// their sends through the page's queue. Changing the chat closes the recorders; hiding the page
// pauses a voice recording (or cancels a press that has not opened it yet) and discards a note.

import { effect, signal, untracked, type ReadonlySignal } from "@preact/signals";
import type { AttachmentSend } from "../attachments/send/send";
import { transferProgress, type Transfer } from "../attachments/transfer_label";
import { captureSupported, openOpusCapture, type OpenCapture } from "./capture";
import { RecordGesture, type GesturePhase } from "./gesture";
import { VoiceRecorder } from "./recorder";
import { convertNote } from "./note_convert";
import { noteFormat, notesSupported } from "./note_formats";
import { NoteRecorder, type NoteDeps, type NoteMediaRecorder } from "./note_recorder";
import { NoteSender } from "./note_send";
import { queueVoice } from "./voice_send";

export interface VoiceMessagesHost {
  // The backend and the server take voice messages.
  offered(): boolean;
  inputDevice(): string;
  // The current upload, for the status while sending.
  readonly upload: ReadonlySignal<Transfer | null>;
  cancelUpload(): void;
}

export interface VoiceMessagesOptions {
  open?: OpenCapture;
  supported?: () => boolean;
  // Whether this window records notes (asked once).
  notesSupported?: () => Promise<boolean>;
  noteMedia?: Partial<NoteDeps>;
  convertNote?: (take: Blob, progress: (fraction: number) => void) => Promise<Blob>;
}

export class VoiceMessages {
  readonly recorder: VoiceRecorder;
  readonly noteRecorder: NoteRecorder;
  readonly notes: NoteSender;
  // This window can record a note and send it as MP4.
  readonly noteCapable = signal(false);
  // The chat the recorders were opened for.
  private chat = "";
  private noteChat = "";

  constructor(
    private readonly send: AttachmentSend,
    private readonly host: VoiceMessagesHost,
    private readonly options: VoiceMessagesOptions = {},
  ) {
    this.recorder = new VoiceRecorder({
      open: options.open ?? openOpusCapture,
      deviceId: () => host.inputDevice(),
      every: (ms, tick) => {
        const id = setInterval(tick, ms);
        return () => clearInterval(id);
      },
      now: () => performance.now(),
      send: (blob) => {
        const files = this.send.host;
        return queueVoice(files, this.chat, blob, files.replyDraft(this.chat));
      },
      uploadVolume: () => {
        const upload = host.upload.value;
        return upload ? transferProgress(upload) : "";
      },
      cancelUpload: () => host.cancelUpload(),
    });
    this.noteRecorder = new NoteRecorder({
      format: () => noteFormat((t) => typeof MediaRecorder !== "undefined" && MediaRecorder.isTypeSupported(t)),
      openMedia: (constraints) => navigator.mediaDevices.getUserMedia(constraints),
      makeRecorder: (stream, options) => new MediaRecorder(stream, options) as unknown as NoteMediaRecorder,
      inputDevice: () => host.inputDevice(),
      every: (ms, tick) => {
        const id = setInterval(tick, ms);
        return () => clearInterval(id);
      },
      now: () => performance.now(),
      ...options.noteMedia,
    });
    this.notes = new NoteSender(send.host, options.convertNote ?? convertNote, host.upload);
    // The trial recording needs drawn frames, which a hidden page may not get: it waits until the
    // page is seen.
    const detect = () =>
      void (options.notesSupported ?? notesSupported)()
        .then((yes) => (this.noteCapable.value = yes))
        .catch(() => undefined);
    if (typeof document !== "undefined" && document.visibilityState === "hidden") {
      const seen = () => {
        if (document.visibilityState === "hidden") return;
        document.removeEventListener("visibilitychange", seen);
        detect();
      };
      document.addEventListener("visibilitychange", seen);
    } else detect();
    let chat = send.host.chat.peek();
    effect(() => {
      const next = send.host.chat.value;
      if (next === chat) return;
      chat = next;
      untracked(() => {
        if (this.recorder.open) this.recorder.close();
        if (this.noteRecorder.open) this.noteRecorder.close();
      });
    });
  }

  // Called once the server's events exist.
  attach(): void {
    this.notes.attach();
  }

  // "Записать кружочек" is offered: this window records notes and files can be sent.
  noteShown(): boolean {
    return this.noteCapable.value && this.send.fileEntries();
  }

  // "Записать кружочек" in the attach dialog.
  openNote(): void {
    this.send.modesOpen.value = false;
    const chat = this.send.host.chat.peek();
    if (!this.noteShown() || chat === "") return;
    if (this.send.host.bufferFull()) return this.send.host.openFilesTab();
    this.noteChat = chat;
    void this.noteRecorder.start();
  }

  // "Отправить" under the take: it joins the queue and shows as a pending entry.
  sendNote(): void {
    const take = this.noteRecorder.takeForSending();
    if (!take || this.noteChat === "") return;
    this.notes.queue(this.noteChat, take, this.send.host.replyDraft(this.noteChat));
  }

  // The microphone button is shown: voice messages are offered, this window can record, and files
  // can be sent to the open chat.
  buttonShown(): boolean {
    return this.host.offered() && (this.options.supported ?? captureSupported)() && this.send.fileEntries();
  }

  // A new gesture for the button of `chat`.
  gesture(chat: string, changed?: (phase: GesturePhase) => void): RecordGesture {
    return new RecordGesture(
      {
        canOpen: () => this.send.host.chat.peek() === chat && this.send.fileEntries() && !this.send.host.bufferFull(),
        openHold: () => this.openFor(chat, "hold"),
        openFree: () => this.openFor(chat, "free"),
        lock: () => this.recorder.lock(),
        release: () => {
          if (this.recorder.mode.peek() === "hold") this.recorder.finishAndSend();
        },
        cancel: () => {
          if (this.recorder.mode.peek() === "hold") this.recorder.close();
        },
        later: (ms, fn) => {
          const id = setTimeout(fn, ms);
          return () => clearTimeout(id);
        },
      },
      changed,
    );
  }

  // Listens for the page being hidden; returns the way to stop.
  install(doc: Document): () => void {
    const changed = () => {
      if (doc.visibilityState !== "hidden") return;
      this.recorder.hidden();
      this.noteRecorder.hidden();
    };
    doc.addEventListener("visibilitychange", changed);
    return () => doc.removeEventListener("visibilitychange", changed);
  }

  private openFor(chat: string, mode: "hold" | "free"): void {
    this.chat = chat;
    this.recorder.start(mode);
  }
}
