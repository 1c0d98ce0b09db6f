// The server's optional capabilities, read from each "state": the page sends a feature's
// commands only while its flag is set. Older servers omit flags; absent means off.

import { dict, isObject, strOrNull } from "./decode";

// The boolean flags, by their name in "state".
export const kBooleanFlags = [
  "messageReactions",
  "polls",
  "channelVoiceModeration",
  "channelChatModeration",
  "ownMessageDeletion",
  "roomModeration",
  "directActivity",
  "messageReceipts",
  "messageReplies",
  "messageForwarding",
  "messageEditing",
  "voiceReplies",
  "attachmentModes",
  "voiceAttachments",
  "uploadedStickers",
  "stickerPacks",
  "stickerMessageActions",
  "attachmentCopies",
  "friendIdRotation",
  "friendProfiles",
  "friendAliases",
  "declineAllFriendRequests",
] as const;

export type BooleanFlag = (typeof kBooleanFlags)[number];

export interface ServerFlags {
  readonly enabled: ReadonlySet<BooleanFlag>;
  // The direct voice transport is on only for "voiceProtocol" equal to 1.
  readonly directVoice: boolean;
  // Public id to avatar key; null when the server has no avatars.
  readonly avatars: Readonly<Record<string, string>> | null;
  // Whether the server has direct chats at all (an empty list still has the feature).
  readonly directChats: boolean;
  // The open chat and the roster are separate from the voice room when these are texts.
  readonly chatRoom: string | null;
  readonly rosterRoom: string | null;
}

export const kNoFlags: ServerFlags = {
  enabled: new Set(),
  directVoice: false,
  avatars: null,
  directChats: false,
  chatRoom: null,
  rosterRoom: null,
};

export function readFlags(state: Record<string, unknown>): ServerFlags {
  const enabled = new Set<BooleanFlag>();
  for (const name of kBooleanFlags) if (state[name] === true) enabled.add(name);
  return {
    enabled,
    directVoice: state.voiceProtocol === 1,
    avatars: isObject(state.avatars) ? dict(state.avatars, strOrNull) : null,
    directChats: Array.isArray(state.directChats),
    chatRoom: strOrNull(state.chatRoom),
    rosterRoom: strOrNull(state.rosterRoom),
  };
}

export function hasFlag(flags: ServerFlags, name: BooleanFlag): boolean {
  return flags.enabled.has(name);
}

// Every flag that is on, by name, for the feature table of capabilities.ts.
export function flagNames(flags: ServerFlags): Set<string> {
  const out = new Set<string>(flags.enabled);
  if (flags.directVoice) out.add("voiceProtocol");
  if (flags.avatars) out.add("avatars");
  if (flags.directChats) out.add("directChats");
  if (flags.chatRoom !== null) out.add("chatRoom");
  if (flags.rosterRoom !== null) out.add("rosterRoom");
  return out;
}
