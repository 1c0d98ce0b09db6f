// The incoming calls dialog: open while calls are waiting for an answer; Escape does not close
// it, each call is answered by its own buttons.

import type { Command } from "../commands";
import * as cmd from "../protocol/commands";
import type { IncomingCall } from "../protocol/records";
import type { ClientState } from "../state/client";
import { Avatar, type AvatarHost } from "./avatar";
import { Modal, type ModalHost } from "./dialog";

export function incomingTitle(calls: readonly IncomingCall[]): string {
  if (calls.length > 1) return "Входящие звонки";
  return calls[0]?.participants !== undefined ? "Входящий групповой звонок" : "Входящий звонок";
}

// What the dialog takes from the page: the waiting calls, and the command that answers one.
export interface IncomingHost extends ModalHost, AvatarHost {
  readonly state: ClientState;
  send(command: Command): void;
}

export function IncomingCalls({ page }: { page: IncomingHost }) {
  const calls = page.state.incoming.value;
  if (calls.length === 0) return null;
  return (
    <Modal page={page} id="incoming" title={incomingTitle(calls)} escape={false} closable={false} onClose={() => undefined}>
      {calls.map((call) => (
        <div key={call.id + call.inviteId} class="incoming-card" data-id={call.id}>
          <Avatar page={page} name={call.name} avatarKey={page.state.avatars.value.get(call.friendId) ?? ""} size={44} />
          <div class="incoming-text">
            <strong>{call.name}</strong>
            {call.caller !== "" && call.caller !== call.name && <span>Звонит {call.caller}</span>}
            {call.participants !== undefined && call.participants.length > 0 && (
              <p>
                Уже в конференции: {call.participants.map((p) => p.name).join(", ")}
              </p>
            )}
            {call.invitees.length > 0 && <p>Ожидают ответа: {call.invitees.map((p) => p.name).join(", ")}</p>}
          </div>
          <div class="dialog-actions">
            <button type="button" class="danger" onClick={() => page.send(cmd.declineCall(call.id, call.inviteId))}>
              Отклонить
            </button>
            <button type="button" class="primary" onClick={() => page.send(cmd.acceptCall(call.id, call.inviteId))}>
              Принять
            </button>
          </div>
        </div>
      ))}
    </Modal>
  );
}
