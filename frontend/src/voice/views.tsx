// The voice card: what air this is, the own state, the main action, mute and deafen, the
// transport in use, and the participants with their status and volume.

import type { Member } from "../protocol/records";
import type { VoiceFeature } from "./feature";
import type { PeerView } from "./session";
import { kVoiceTexts, cardAction, cardKind, cardTitle, cardWarning, deafenButtonTitle, muteButtonTitle, peerVolumeTitle, rosterStatus, sortRoster, type CardPlace } from "./texts";
import { routeText, transportLabel } from "./transport";
import "./voice.css";

export interface VoiceCardProps {
  feature: VoiceFeature;
  // The air the card is about: the open room or channel, or the call.
  room: string;
  place: CardPlace;
  name: string;
  self: string;
  members: readonly (Member & { pending?: boolean })[];
  canJoin: boolean;
  waitingCall: boolean;
  elsewhere: boolean;
  keyLabel: string;
  // Short button texts: the card above the roster.
  short: boolean;
  // Less padding: low windows.
  compact: boolean;
  // Lifts a moderator's restriction of the own member; null when the account may not.
  liftRestriction?: (() => void) | null;
}

export function VoiceCard(p: VoiceCardProps) {
  const voice = p.feature.voice;
  const here = voice.room.value === p.room && p.room !== "";
  const onAir = here && voice.onAir.value;
  const joining = here && voice.joining.value;
  const muted = voice.muted.value;
  const deaf = voice.deaf.value;
  const transport = voice.transport.value;
  const peers = voice.peers.value;
  const restricted = voice.voiceMutedUntil.value !== "";
  const facts = { onAir, joining, elsewhere: p.elsewhere, call: p.place === "call" };
  const act = () => {
    if (joining) return;
    if (onAir) p.feature.leave();
    else void p.feature.join(p.room, p.canJoin, p.name);
  };
  const warning = here ? cardWarning(restricted ? formatUntil(voice.voiceMutedUntil.value) : "", voice.inputWarning.value) : "";
  return (
    <section class={p.compact ? "voice-card compact" : "voice-card"} id="voice-card" data-on-air={onAir ? "1" : undefined}>
      <div class="voice-card-head">
        <span class="voice-kind">{cardKind(p.place, p.name)}</span>
        <strong class="voice-title">
          {cardTitle({ onAir, joining, elsewhere: p.elsewhere, waitingCall: p.waitingCall, pushToTalk: voice.mode.value === "hold", pressed: voice.pressed.value, keyLabel: p.keyLabel, muted })}
        </strong>
        {onAir && transport && (
          <span class="voice-transport" id="voice-transport">
            {transportLabel(transport)}
          </span>
        )}
      </div>
      {warning !== "" && <p class="voice-warning">{warning}</p>}
      <div class="voice-actions">
        <button type="button" id="voice-action" class={onAir ? "danger" : "primary"} disabled={joining} onClick={act}>
          {cardAction(facts, p.short)}
        </button>
        {onAir && (
          <>
            <button
              type="button"
              id="voice-mute"
              aria-pressed={muted}
              disabled={restricted ? !p.liftRestriction : !voice.hasMicrophone.value}
              onClick={() => (restricted ? p.liftRestriction?.() : voice.mute(!voice.manualMute.peek()))}
            >
              {muteButtonTitle({ muted, hasMicrophone: voice.hasMicrophone.value, restricted, canLift: !!p.liftRestriction })}
            </button>
            <button type="button" id="voice-deafen" aria-pressed={deaf} onClick={() => voice.deafen(!deaf)}>
              {deafenButtonTitle(deaf)}
            </button>
          </>
        )}
      </div>
      {here && <VoiceRoster {...p} peers={peers} />}
    </section>
  );
}

function VoiceRoster(p: VoiceCardProps & { peers: ReadonlyMap<string, PeerView> }) {
  const voice = p.feature.voice;
  const speaking = p.feature.speaking.speaking.value;
  const rows = sortRoster(
    p.members.map((m) => ({ ...m, pending: m.pending === true })),
    p.self,
  );
  return (
    <ul class="voice-roster">
      {rows.map((m) => {
        const peer = m.voice !== "" ? p.peers.get(m.voice) : undefined;
        const own = m.id === p.self;
        const status = rosterStatus({
          invitedToAir: false,
          pending: m.pending,
          inCall: p.place === "call",
          otherRoom: "",
          presence: m.offline ? "Не в сети" : "В сети",
          offline: m.offline,
          onAir: m.voice !== "",
          roomRoster: p.place !== "call",
          link: own ? "connected" : (peer?.link ?? "connecting"),
          muted: own ? voice.muted.value : m.muted,
        });
        const talking = status === "В эфире" && speaking.has(own ? "self" : m.voice);
        return (
          <li key={m.id} class={talking ? "voice-member speaking" : "voice-member"} data-id={m.id} title={peer?.route ? routeText(peer.route) : undefined}>
            <span class="voice-member-name">{m.name}</span>
            <span class="voice-member-status">{talking ? kVoiceTexts.speaking : status}</span>
            {peer && !own && (
              <input
                type="range"
                min={0}
                max={200}
                class="voice-volume"
                title={peerVolumeTitle(m.name, voice.deaf.value)}
                value={voice.peerVolume(peer.mixKey)}
                onInput={(e) => voice.setPeerVolume(peer.mixKey, Number((e.target as HTMLInputElement).value))}
              />
            )}
          </li>
        );
      })}
    </ul>
  );
}

function formatUntil(until: string): string {
  const t = new Date(until);
  if (Number.isNaN(t.getTime())) return until;
  return t.toLocaleString("ru-RU", { day: "2-digit", month: "2-digit", hour: "2-digit", minute: "2-digit" });
}
