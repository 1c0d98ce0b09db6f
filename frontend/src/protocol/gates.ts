// Which commands need a capability flag of the server: the page sends them only while the flag
// is set, because an older server would answer them with an error or not at all.

import type { Command } from "../commands";
import { hasFlag, type BooleanFlag, type ServerFlags } from "./flags";

export const kCommandFlags: Readonly<Record<string, BooleanFlag>> = {
  setReaction: "messageReactions",
  viewReactions: "messageReactions",
  createPoll: "polls",
  votePoll: "polls",
  directActivity: "directActivity",
  editChatMessage: "messageEditing",
  forwardMessages: "messageForwarding",
  voiceReplyReady: "voiceReplies",
  answerVoiceReply: "voiceReplies",
  getFriendProfile: "friendProfiles",
  setFriendAlias: "friendAliases",
  declineAllFriendRequests: "declineAllFriendRequests",
  rotateFriendId: "friendIdRotation",
};

// Whether the server announced what `command` needs.
export function commandAllowed(command: Command, flags: ServerFlags): boolean {
  const flag = kCommandFlags[command.type];
  if (flag !== undefined && !hasFlag(flags, flag)) return false;
  if (command.type === "createPoll" && typeof command.room === "string" && command.room.startsWith("dm-")) return false;
  if (command.type === "deleteChatMessage" && command.selfOnly === true && !hasFlag(flags, "ownMessageDeletion")) return false;
  if (command.type === "setAvatar" && flags.avatars === null) return false;
  return true;
}
