// The channel menu (by the account's permissions) and its two dialogs: naming or choosing an
// icon, and confirming a deletion or leaving.

import { signal, type Signal } from "@preact/signals";
import { useState } from "preact/hooks";
import type { Dialog } from "../dialogs";
import type { Protocol } from "../protocol/protocol";
import type { ClientState } from "../state/client";
import * as cmd from "../protocol/commands";
import type { Command } from "../protocol/commands";
import { hasParticipationLimits, holdsPermission } from "../protocol/permissions";
import type { Channel } from "../protocol/records";
import { kRoomIcons, roomIcon } from "../state/lists";
import { encodeAvatarFile, kAvatarTypes, type AvatarEncoder } from "./channel_avatar";
import { Modal, type ModalHost } from "../views/dialog";
import { useDismiss } from "../views/dismiss";
import { RoomIconImage } from "./room_icon";
import { ChannelRolesEditor } from "../roles/roles_dialog";
import { RoomRolesDialog, kRoomRolesTexts, roomRolesDialogFor } from "../roles/room_roles_dialog";
import { MemberDialogs, memberDialogFor } from "../roles/member_dialogs";
import { kMemberTexts, mayAssign, mayBadge } from "../roles/member_rules";

// A menu entry opens a dialog of the page or runs its own action.
// What the channel menu and its dialogs take from the page: the client state, the open dialog,
// the protocol for the edits that wait for their answer, commands and where a failure is told.
export interface ChannelMenuHost extends ModalHost {
  readonly state: ClientState;
  readonly dialog: Signal<Dialog | null>;
  readonly protocol: Protocol | null;
  send(command: Command): void;
  report(error: unknown): void;
}

export type MenuEntry = { label: string; danger?: boolean } & ({ dialog: Dialog } | { run: (page: ChannelMenuHost) => void });

// The channel whose roles dialog is open.
export const rolesDialogFor = signal<string | null>(null);

// How a picked image file becomes the channel picture (the page's canvas; tests replace it).
export const avatarEncoding: { encode: AvatarEncoder } = { encode: encodeAvatarFile };

// Asks for an image file and sends it as the channel's picture; errors become the notice.
export function pickChannelAvatar(page: ChannelMenuHost, channelId: string, makeInput: () => HTMLInputElement = () => document.createElement("input")): void {
  const input = makeInput();
  input.type = "file";
  input.accept = kAvatarTypes.join(",");
  input.addEventListener("change", () => {
    const file = input.files?.[0];
    if (!file) return;
    avatarEncoding.encode(file).then(
      (text) => page.send(cmd.setChannelAvatar(channelId, text)),
      (err: unknown) => page.report(err),
    );
  });
  input.click();
}

// The entries for a channel, or for one of its rooms when `room` is given.
export function channelMenu(channel: Channel, room?: Channel): MenuEntry[] {
  const entries: MenuEntry[] = [];
  if (room) {
    if (holdsPermission(channel, "renameRoom", room.id)) {
      entries.push({ label: "Переименовать комнату", dialog: { kind: "channel-edit", mode: "renameRoom", target: room.id, name: room.name } });
    }
    if (holdsPermission(channel, "setRoomIcon", room.id)) {
      entries.push({ label: "Изменить значок", dialog: { kind: "channel-edit", mode: "setRoomIcon", target: room.id, name: room.name, icon: roomIcon(room.icon) } });
    }
    if (channel.owner && hasParticipationLimits(channel) && channel.roles.length > 0 && channel.roomRolePermissions.length > 0) {
      entries.push({ label: kRoomRolesTexts.entry, run: () => (roomRolesDialogFor.value = { channel: channel.id, room: room.id }) });
    }
    if (holdsPermission(channel, "deleteRoom", room.id)) {
      entries.push({ label: "Удалить комнату", danger: true, dialog: { kind: "channel-action", action: "deleteRoom", target: room.id } });
    }
    return entries;
  }
  if (holdsPermission(channel, "renameChannel")) {
    entries.push({ label: "Переименовать канал", dialog: { kind: "channel-edit", mode: "renameChannel", target: channel.id, name: channel.name } });
  }
  if (holdsPermission(channel, "setChannelAvatar")) {
    entries.push({ label: "Изменить аватар канала", run: (page) => pickChannelAvatar(page, channel.id) });
  }
  if (holdsPermission(channel, "createRoom")) {
    entries.push({ label: "Создать комнату", dialog: { kind: "channel-edit", mode: "createRoom", target: channel.id, name: "" } });
  }
  // Roles exist only on servers that give channels a default role.
  if (channel.owner && hasParticipationLimits(channel)) {
    entries.push({ label: "Роли", run: () => (rolesDialogFor.value = channel.id) });
  }
  if (mayAssign(channel) || mayBadge(channel)) {
    entries.push({ label: kMemberTexts.entry, run: () => (memberDialogFor.value = { kind: "members", channel: channel.id }) });
  }
  entries.push(
    channel.owner
      ? { label: "Удалить канал", danger: true, dialog: { kind: "channel-action", action: "deleteChannel", target: channel.id } }
      : { label: "Покинуть канал", danger: true, dialog: { kind: "channel-action", action: "leaveChannel", target: channel.id } },
  );
  return entries;
}

export const kActionTexts = {
  deleteChannel: { title: "Удалить канал?", text: "Канал, его комнаты и история сообщений будут удалены у всех участников.", button: "Удалить" },
  leaveChannel: { title: "Покинуть канал?", text: "Чтобы вернуться в канал и его комнаты, понадобится новое приглашение.", button: "Покинуть" },
  deleteRoom: { title: "Удалить комнату?", text: "Комната и её история сообщений будут удалены у всех участников.", button: "Удалить" },
} as const;

const kEditTitles = {
  renameChannel: "Переименовать канал",
  createRoom: "Новая комната",
  renameRoom: "Переименовать комнату",
  setRoomIcon: "Значок комнаты",
} as const;

export function ChannelMenu({ page, menu, onClose }: { page: ChannelMenuHost; menu: { entries: MenuEntry[]; x: number; y: number }; onClose: () => void }) {
  const ref = useDismiss<HTMLDivElement>(true, onClose);
  return (
    <div id="channel-menu" ref={ref} class="popover" role="menu" style={{ left: `${menu.x}px`, top: `${menu.y}px` }}>
      {menu.entries.map((entry) => (
        <button
          key={entry.label}
          type="button"
          role="menuitem"
          class={entry.danger === true ? "danger" : undefined}
          onClick={() => {
            onClose();
            if ("run" in entry) entry.run(page);
            else page.dialog.value = entry.dialog;
          }}
        >
          {entry.label}
        </button>
      ))}
    </div>
  );
}

export function ChannelEditDialog({ page, dialog }: { page: ChannelMenuHost; dialog: Extract<Dialog, { kind: "channel-edit" }> }) {
  const [name, setName] = useState(dialog.name);
  const [icon, setIcon] = useState(dialog.icon ?? "chat");
  const saving = dialog.saving === true;
  const close = () => {
    if (!saving) page.dialog.value = null;
  };
  // The dialog stays open, saving, until "channelEdited" for this room and command closes it; an
  // error brings it back with the text in its line.
  const submit = () => {
    if (saving || !page.protocol) return;
    let command: Command;
    if (dialog.mode === "setRoomIcon") {
      command = cmd.setRoomIcon(dialog.target, icon);
    } else {
      const text = name.trim();
      if (text === "") {
        page.report("Введите название");
        return;
      }
      command = cmd.nameChannel(dialog.mode, dialog.target, text);
    }
    page.dialogError.value = "";
    page.dialog.value = { ...dialog, saving: true };
    page.protocol.send(command).catch((err: unknown) => {
      const current = page.dialog.value;
      if (current?.kind !== "channel-edit" || current.target !== dialog.target || current.mode !== dialog.mode) return;
      page.dialog.value = { ...current, saving: false };
      page.report(err);
    });
  };
  return (
    <Modal page={page} id="channel-edit-dialog" title={kEditTitles[dialog.mode]} onClose={close} escape={!saving} closable={!saving}>
      <form class="dialog-form" onSubmit={submit} inert={saving}>
        {dialog.mode === "setRoomIcon" ? (
          <div class="icon-grid" role="radiogroup" aria-label="Значок комнаты">
            {kRoomIcons.map(([key, label]) => (
              <button
                key={key}
                type="button"
                role="radio"
                aria-checked={icon === key}
                title={label}
                class={icon === key ? "icon-choice current" : "icon-choice"}
                onClick={() => setIcon(key)}
              >
                <RoomIconImage icon={key} />
                {label}
              </button>
            ))}
          </div>
        ) : (
          <label>
            Название
            <input id="channel-edit-name" maxLength={64} value={name} onInput={(e) => setName(e.currentTarget.value)} />
          </label>
        )}
        <div class="dialog-actions">
          <button type="button" class="close" disabled={saving}>
            Отмена
          </button>
          <button type="submit" class="primary" disabled={saving}>
            {saving ? "Сохраняем…" : "Сохранить"}
          </button>
        </div>
      </form>
    </Modal>
  );
}

export function ChannelActionDialog({ page, dialog }: { page: ChannelMenuHost; dialog: Extract<Dialog, { kind: "channel-action" }> }) {
  const texts = kActionTexts[dialog.action];
  return (
    <Modal page={page} id="channel-action-dialog" title={texts.title} onClose={() => (page.dialog.value = null)}>
      <p class="dialog-description">{texts.text}</p>
      <div class="dialog-actions">
        <button type="button" class="close">
          Отмена
        </button>
        <button
          type="button"
          class="danger"
          onClick={() => {
            page.send(cmd.removeChannel(dialog.action, dialog.target));
            page.dialog.value = null;
          }}
        >
          {texts.button}
        </button>
      </div>
    </Modal>
  );
}

// The role editors of the owner: the channel's roles and a room's overrides.
export function RolesDialog({ page }: { page: ChannelMenuHost }) {
  return (
    <>
      <ChannelRolesDialog page={page} />
      <RoomRolesDialog page={page} />
      <MemberDialogs page={page} />
    </>
  );
}

function ChannelRolesDialog({ page }: { page: ChannelMenuHost }) {
  const id = rolesDialogFor.value;
  if (id === null) return null;
  const channel = page.state.channels.value.find((c) => c.id === id);
  const close = () => (rolesDialogFor.value = null);
  if (!channel || !channel.owner) {
    // The channel went away (deleted, left, signed out) or the account no longer owns it.
    queueMicrotask(close);
    return null;
  }
  return <ChannelRolesEditor key={channel.id} page={page} channel={channel} onClose={close} />;
}
