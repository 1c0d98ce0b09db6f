// Where the voice card appears: in the open chat when it is the room the account is in (air of
// a channel or room) or the current call.

import * as cmd from "../protocol/commands";
import type { Command } from "../commands";
import { hasFlag } from "../protocol/flags";
import { holdsPermission } from "../protocol/permissions";
import type { ClientState } from "../state/client";
import type { VoiceFeature } from "./feature";
import type { VoicePreferences } from "./host";
import { VoiceCard } from "./views";

export interface VoiceSlotHost {
  readonly state: ClientState;
  readonly voice: VoiceFeature;
  voicePreferences(): VoicePreferences;
  send(command: Command): Promise<void> | void;
}

export interface OpenAir {
  room: string;
  name: string;
  call: boolean;
  canJoin: boolean;
  // Where a moderator's restriction of the own member is lifted, when the account may lift it
  // itself ("" when it may not).
  liftScope: string;
}

// The card's air for the open chat, or null when the chat has none here.
export function openAir(state: ClientState): OpenAir | null {
  const chat = state.chat.value;
  const call = state.call.value;
  if (chat === "") return null;
  if (call && call.id === chat) return { room: chat, name: call.name, call: true, canJoin: true, liftScope: "" };
  // Without a separate chat, only the room the account is in has air here.
  if (chat.startsWith("dm-") || (!state.separateChat.value && chat !== state.room.value)) return null;
  const rooms = hasFlag(state.flags.value, "roomModeration");
  for (const c of state.channels.value) {
    if (c.id === chat) return { room: chat, name: c.name, call: false, canJoin: holdsPermission(c, "joinVoice"), liftScope: holdsPermission(c, "muteMembers") ? c.id : "" };
    const r = c.rooms.find((x) => x.id === chat);
    if (r) {
      const liftScope = holdsPermission(c, "muteMembers", r.id) ? cmd.moderationScope(rooms, c.id, r.id) : "";
      return { room: chat, name: `${c.name} · ${r.name}`, call: false, canJoin: holdsPermission(c, "joinVoice", r.id), liftScope };
    }
  }
  return null;
}

export function VoiceSlot({ page }: { page: VoiceSlotHost }) {
  const state = page.state;
  const air = openAir(state);
  if (!air) return null;
  const remote = state.remoteVoice.value;
  const call = state.call.value;
  const compact = typeof window !== "undefined" && window.innerHeight <= 900;
  return (
    <VoiceCard
      feature={page.voice}
      room={air.room}
      place={air.call ? "call" : "chat"}
      name={air.name}
      self={state.self.value}
      members={state.roster.value}
      canJoin={air.canJoin}
      waitingCall={air.call && call?.waiting === true && state.roster.value.filter((m) => !m.pending).length <= 1}
      elsewhere={remote !== null && remote.room === air.room}
      keyLabel={page.voicePreferences().talkKey?.label ?? ""}
      liftRestriction={air.liftScope !== "" ? () => void page.send(cmd.setChannelVoiceMute(air.liftScope, state.friendId.value, false)) : null}
      short={false}
      compact={compact}
    />
  );
}
