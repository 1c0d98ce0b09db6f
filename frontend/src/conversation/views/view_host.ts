// What the open chat's views take from the page: the client state, the conversation with its
// controller and outbox, the minute clock, the attempt the media load with, the dialog frame
// and avatars, the system browser for links, and the ways to tell the user.

import type { VoiceMessages } from "../../voice_messages/voice_messages";
import type { ReadonlySignal } from "@preact/signals";
import type { Notice } from "../../notice";
import type { Runtime } from "../../runtime";
import type { ConnectionSession } from "../../session";
import type { ClientState } from "../../state/client";
import type { AttachmentSend } from "../../attachments/send/send";
import type { AvatarHost } from "../../views/avatar";
import type { ModalHost } from "../../views/dialog";
import type { ConversationController } from "../controller";
import type { Outbox } from "../outbox";
import type { ConversationState } from "../state";
import type { AttachmentModel } from "../../attachments/model";
import type { Polls } from "../../polls/polls";
import type { StickerPicker } from "../../stickers/sticker_picker";

export interface ConversationViewHost extends ModalHost, AvatarHost {
  readonly state: ClientState;
  readonly conversation: ConversationState;
  readonly history: ConversationController;
  readonly outbox: Outbox;
  // Sending files from the composer; absent where the page does not offer it.
  readonly sendAttachments?: AttachmentSend | null;
  // Recording voice messages; absent where the page does not offer it.
  readonly voiceMessages?: VoiceMessages | null;
  // The current time for presence texts and day separators, renewed once a minute.
  readonly now: ReadonlySignal<Date>;
  readonly session: ConnectionSession | null;
  readonly dialog: ReadonlySignal<object | null>;
  readonly runtime: ModalHost["runtime"] & Pick<Runtime, "openURL">;
  readonly notice: Pick<Notice, "showInArea">;
  // Draws the attachment cards; without it a card's place stays empty.
  readonly attachments?: AttachmentModel;
  // The poll editor and voting; without it a poll card's place stays empty.
  readonly polls?: Polls;
  // The stickers tab of the composer's picker; without it the picker has only emoji.
  readonly stickers?: StickerPicker;
  report(error: unknown): void;
}
