// A recorded voice message as a job of the page's one send queue: `SendVoiceAttachment` with
// the Base64 of the file, or `SendAttachmentReply` of kind "voice" while a reply draft exists.
// The recorder waits for its outcome, so the dialog can say what happened.

import { errorText } from "../protocol/acks";
import { base64Of } from "../attachments/send/image_canvas";
import type { SendHost } from "../attachments/send/host";
import { kSendTexts } from "../attachments/send/texts";

export type VoiceSendHost = Pick<
  SendHost,
  "fileConnection" | "call" | "enqueue" | "attachmentReplies" | "dropReply" | "reloadBuffer" | "attachmentSent" | "bufferNeeded"
>;

export type VoiceSendOutcome = { kind: "sent"; id: string } | { kind: "canceled" } | { kind: "failed"; text: string };

// Queues `blob` for `chat`; resolves once the queue ran the job (or skipped it).
export function queueVoice(host: VoiceSendHost, chat: string, blob: Blob, replyTo: string): Promise<VoiceSendOutcome> {
  const connection = host.fileConnection.peek();
  return new Promise<VoiceSendOutcome>((resolve) => {
    host.enqueue(chat, {
      run: async () => resolve(await sendNow(host, connection, chat, blob, replyTo)),
      skip: (reason) => resolve({ kind: "failed", text: reason }),
    });
  });
}

async function sendNow(host: VoiceSendHost, connection: string, chat: string, blob: Blob, replyTo: string): Promise<VoiceSendOutcome> {
  if (connection === "" || host.fileConnection.peek() !== connection) return { kind: "failed", text: kSendTexts.noConnection };
  let answer: unknown;
  try {
    const base64 = await base64Of(blob);
    answer =
      replyTo !== "" && host.attachmentReplies()
        ? await host.call("SendAttachmentReply", connection, chat, replyTo, "voice", "", blob.size, base64)
        : await host.call("SendVoiceAttachment", connection, chat, base64);
  } catch (err) {
    return { kind: "failed", text: errorText(err) };
  }
  const result = typeof answer === "string" ? answer : "";
  if (result === "" || result === "canceled") return { kind: "canceled" };
  if (result === "full") {
    host.bufferNeeded();
    return { kind: "failed", text: kSendTexts.bufferFull };
  }
  if (replyTo !== "") host.dropReply(chat, replyTo);
  host.reloadBuffer();
  host.attachmentSent(result);
  return { kind: "sent", id: result };
}
