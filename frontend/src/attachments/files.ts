// The attachment records as the bridge describes them (inside messages and the file buffer),
// read defensively: the page must not fail on a malformed one.

import { kAutomaticDownloadLimit } from "./sizes";

export interface AttachmentFile {
  id: string;
  name: string;
  size: number;
  // "image", "voice", "document", "sticker" or "".
  kind: string;
  // The sticker pack an uploaded sticker belongs to (absent for none).
  packId?: string;
}

export interface OutgoingFile extends AttachmentFile {
  // Recipients who have not received it yet.
  remaining: number;
  // When the buffer drops it (ISO time text, "" when unknown).
  expires: string;
  roomId: string;
  channelName: string;
  roomName: string;
  call: string;
  direct: string;
}

export interface FileBuffer {
  used: number;
  limit: number;
  incoming: AttachmentFile[];
  outgoing: OutgoingFile[];
  stickers: AttachmentFile[];
}

// The name every client gives a round video message.
export const kVideoNoteName = "Кружочек.mervik.mp4";

type Raw = Record<string, unknown>;

const str = (v: unknown): string => (typeof v === "string" ? v : "");
const num = (v: unknown): number => (typeof v === "number" && Number.isFinite(v) && v >= 0 ? v : 0);
const isRaw = (v: unknown): v is Raw => typeof v === "object" && v !== null && !Array.isArray(v);

export function readFile(v: unknown): AttachmentFile | null {
  if (!isRaw(v) || str(v.id) === "") return null;
  const file: AttachmentFile = { id: str(v.id), name: str(v.name), size: num(v.size), kind: str(v.kind) };
  if (str(v.packId) !== "") file.packId = str(v.packId);
  return file;
}

function readOutgoing(v: unknown): OutgoingFile | null {
  const file = readFile(v);
  if (!file || !isRaw(v)) return null;
  return {
    ...file,
    remaining: num(v.remaining),
    expires: str(v.expires),
    roomId: str(v.roomId),
    channelName: str(v.channelName),
    roomName: str(v.roomName),
    call: str(v.call),
    direct: str(v.direct),
  };
}

function list<T>(v: unknown, read: (item: unknown) => T | null): T[] {
  if (!Array.isArray(v)) return [];
  return v.map(read).filter((x): x is T => x !== null);
}

export function readBuffer(v: unknown): FileBuffer | null {
  if (!isRaw(v)) return null;
  return {
    used: num(v.used),
    limit: num(v.limit),
    incoming: list(v.incoming, readFile),
    outgoing: list(v.outgoing, readOutgoing),
    stickers: list(v.stickers, readFile),
  };
}

// Full: used at least the limit (a buffer without a limit offers no room either).
export function bufferFull(buffer: FileBuffer | null): boolean {
  return buffer !== null && buffer.used >= buffer.limit;
}

export const isVideoNote = (file: AttachmentFile): boolean => file.name === kVideoNoteName;

// Incoming files this small arrive by themselves; larger ones wait for the user.
export const downloadsItself = (size: number): boolean => size <= kAutomaticDownloadLimit;

// The title of a card.
export function cardTitle(file: AttachmentFile): string {
  if (isVideoNote(file)) return "Кружочек";
  if (file.kind === "voice") return "Голосовое сообщение";
  return file.name;
}
