// The room overrides of one role (the owner's, in channels with roles): each permission that a
// room can override is a three-state box — as in the channel, allowed, denied. Only changes are
// sent; the dialog cannot be cancelled while saving.

import { signal } from "@preact/signals";
import { useEffect, useRef, useState } from "preact/hooks";
import * as cmd from "../protocol/commands";
import { hasParticipationLimits, type Permission } from "../protocol/permissions";
import type { Channel } from "../protocol/records";
import { roleSavedText } from "../protocol/messages";
import { Modal } from "../views/dialog";
import type { RolesHost } from "./roles_dialog";
import { kPermissionLabels, kRoleTexts, nextOverride, overrideChanges, overrideTitle, type Override } from "./rules";
import { roleSaveFailed } from "./saves";
import "./roles.css";

export const kRoomRolesTexts = {
  entry: "Права ролей",
  title: "Права ролей в комнате",
} as const;

// The room whose role overrides are being edited.
export const roomRolesDialogFor = signal<{ channel: string; room: string } | null>(null);

// The channel and room of the open dialog, while the account owns a channel with roles.
export function roomRolesTarget(channels: readonly Channel[], target: { channel: string; room: string } | null): { channel: Channel; room: Channel } | null {
  if (target === null) return null;
  const channel = channels.find((c) => c.id === target.channel);
  const room = channel?.rooms.find((r) => r.id === target.room);
  if (!channel || !room || !channel.owner || !hasParticipationLimits(channel) || channel.roles.length === 0) return null;
  return { channel, room };
}

function labelOf(name: string): string {
  return kPermissionLabels[name as Permission] ?? name;
}

function TriState({ name, value, inChannel, onClick }: { name: string; value: Override; inChannel: boolean; onClick: () => void }) {
  const ref = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (ref.current) ref.current.indeterminate = value === null;
  });
  const title = overrideTitle(value, inChannel);
  return (
    <label class="role-permission" title={title}>
      <input
        ref={ref}
        type="checkbox"
        data-permission={name}
        checked={value === true}
        aria-checked={value === null ? "mixed" : value}
        aria-description={title}
        onClick={(e) => {
          // The box shows the three states itself; the browser's own toggle is not used.
          e.preventDefault();
          onClick();
        }}
      />
      <span>{labelOf(name)}</span>
    </label>
  );
}

export function RoomRolesDialog({ page }: { page: RolesHost & { readonly state: { readonly channels: { readonly value: readonly Channel[] } } } }) {
  const target = roomRolesTarget(page.state.channels.value, roomRolesDialogFor.value);
  const close = () => (roomRolesDialogFor.value = null);
  if (!target) {
    if (roomRolesDialogFor.value !== null) queueMicrotask(close);
    return null;
  }
  return <RoomRolesEditor key={`${target.channel.id} ${target.room.id}`} page={page} channel={target.channel} room={target.room} onClose={close} />;
}

function RoomRolesEditor({ page, channel, room, onClose }: { page: RolesHost; channel: Channel; room: Channel; onClose: () => void }) {
  const [roleId, setRoleId] = useState(channel.roles[0]!.id);
  const role = channel.roles.find((r) => r.id === roleId) ?? channel.roles[0]!;
  const stored = channel.roleOverrides[room.id]?.[role.id] ?? {};
  const [values, setValues] = useState<Record<string, Override>>({});
  const [saving, setSaving] = useState(false);
  const [status, setStatus] = useState("");
  const failures = useRef(roleSaveFailed.peek().n);
  const current = (name: string): Override => (name in values ? values[name]! : (stored[name] ?? null));
  const changes = overrideChanges(stored, values);

  useEffect(() => {
    if (!page.protocol || !saving) return;
    return page.protocol.subscribe({
      roomRoleSaved: (e) => {
        if (e.room !== room.id) return;
        setStatus(roleSavedText("roomRoleSaved", "editRoomRole"));
        setValues({});
        setSaving(false);
      },
    });
  }, [saving, room.id]);
  const failed = roleSaveFailed.value;
  useEffect(() => {
    if (failed.n !== failures.current && saving && failed.command === "editRoomRole") setSaving(false);
    failures.current = failed.n;
  }, [failed.n]);

  const save = () => {
    if (Object.keys(changes).length === 0) return;
    page.send(cmd.editRoomRole(room.id, role.id, changes));
    setStatus("");
    setSaving(true);
  };
  return (
    <Modal page={page} id="room-roles-dialog" title={`${kRoomRolesTexts.title} «${room.name}»`} onClose={() => !saving && onClose()} escape={!saving} closable={!saving}>
      <fieldset class="role-editor" disabled={saving}>
        <label class="role-field">
          <span>{kRoleTexts.role}</span>
          <select
            id="room-role-select"
            value={role.id}
            onChange={(e) => {
              setRoleId(e.currentTarget.value);
              setValues({});
              setStatus("");
            }}
          >
            {channel.roles.map((r) => (
              <option key={r.id} value={r.id}>
                {r.name}
              </option>
            ))}
          </select>
        </label>
        {channel.roomRolePermissions.map((name) => (
          <TriState
            key={name}
            name={name}
            value={current(name)}
            inChannel={role.permissions.includes(name)}
            onClick={() => {
              setValues({ ...values, [name]: nextOverride(current(name)) });
              setStatus("");
            }}
          />
        ))}
        {status !== "" && (
          <p class="role-status" role="status">
            {status}
          </p>
        )}
      </fieldset>
      <div class="dialog-actions">
        <button type="button" class="close" disabled={saving}>
          {kRoleTexts.close}
        </button>
        <button type="button" id="room-roles-save" class="primary" disabled={saving || Object.keys(changes).length === 0} onClick={save}>
          {kRoleTexts.save}
        </button>
      </div>
    </Modal>
  );
}
