// Voice messages in the page: whether the microphone button is offered, the one recorder of the
// open chat, its gesture and its sends through the page's queue. Changing the chat closes the
// recorder; hiding the page pauses it (or cancels a press that has not opened it yet).

import { effect, untracked, type ReadonlySignal } from "@preact/signals";
import type { AttachmentSend } from "../attachments/send/send";
import { transferProgress, type Transfer } from "../attachments/transfer_label";
import { captureSupported, openOpusCapture, type OpenCapture } from "./capture";
import { RecordGesture, type GesturePhase } from "./gesture";
import { VoiceRecorder } from "./recorder";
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
}

export class VoiceMessages {
  readonly recorder: VoiceRecorder;
  // The chat the recorder was opened for.
  private chat = "";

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
    let chat = send.host.chat.peek();
    effect(() => {
      const next = send.host.chat.value;
      if (next === chat) return;
      chat = next;
      untracked(() => {
        if (this.recorder.open) this.recorder.close();
      });
    });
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
      if (doc.visibilityState === "hidden") this.recorder.hidden();
    };
    doc.addEventListener("visibilitychange", changed);
    return () => doc.removeEventListener("visibilitychange", changed);
  }

  private openFor(chat: string, mode: "hold" | "free"): void {
    this.chat = chat;
    this.recorder.start(mode);
  }
}
