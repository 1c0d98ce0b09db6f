// The channel roles editor (the owner's): choose a role or "Новая роль", its name, badge with a
// live preview, default mark, permission groups with their switches, the roles holders may
// assign, and deleting with a second confirmation. It cannot be cancelled while saving.

import { useEffect, useRef, useState } from "preact/hooks";
import * as cmd from "../protocol/commands";
import type { Command } from "../commands";
import type { Channel } from "../protocol/records";
import { roleSavedText } from "../protocol/messages";
import type { ProtocolHandlers } from "../protocol/events";
import { Modal, type ModalHost } from "../views/dialog";
import {
  canDelete,
  draftOfRole,
  draftProblem,
  groupState,
  kBadgeLabelMax,
  kPermissionLabels,
  kRoleTexts,
  newRoleDraft,
  shownGroups,
  toggleGroup,
  togglePermission,
  type RoleEditorDraft,
} from "./rules";
import { roleSaveFailed, type RoleCommand } from "./saves";
import "./roles.css";

export interface RolesHost extends ModalHost {
  send(command: Command): void;
  readonly protocol: { subscribe(handlers: ProtocolHandlers): () => void } | null;
}

function GroupSwitch({ state, label, onToggle }: { state: "all" | "none" | "mixed"; label: string; onToggle: () => void }) {
  const ref = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (ref.current) ref.current.indeterminate = state === "mixed";
  });
  return (
    <label class="role-group-switch">
      <input ref={ref} type="checkbox" checked={state === "all"} aria-checked={state === "mixed" ? "mixed" : state === "all"} onChange={onToggle} />
      <span>{label}</span>
    </label>
  );
}

function Badge({ label, color }: { label: string; color: string }) {
  if (label.trim() === "") return null;
  return (
    <span class="role-badge-preview" style={`background:${color}`}>
      {label.trim()}
    </span>
  );
}

export function ChannelRolesEditor({ page, channel, onClose }: { page: RolesHost; channel: Channel; onClose: () => void }) {
  const [selected, setSelected] = useState<string>(() => channel.roles[0]?.id ?? "");
  const [draft, setDraft] = useState<RoleEditorDraft>(() => (channel.roles[0] ? draftOfRole(channel.roles[0], channel) : newRoleDraft()));
  const [renaming, setRenaming] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const [saving, setSaving] = useState<RoleCommand | null>(null);
  const [status, setStatus] = useState("");
  const [problem, setProblem] = useState("");
  const failures = useRef(roleSaveFailed.peek().n);

  // The server's answer ends the save and says what was done.
  useEffect(() => {
    if (!page.protocol || saving === null) return;
    return page.protocol.subscribe({
      channelRolesSaved: (e) => {
        if (e.room !== channel.id || saving === "editRoomRole") return;
        setStatus(roleSavedText("channelRolesSaved", saving));
        if (saving === "deleteChannelRole") choose("");
        else if (e.roleId !== "") setSelected(e.roleId);
        setSaving(null);
      },
    });
  }, [saving, channel.id]);
  // A new "state": a role just saved is shown as the server has it; a role gone leaves the choice.
  useEffect(() => {
    if (saving !== null || selected === "") return;
    const role = channel.roles.find((r) => r.id === selected);
    if (!role) choose("");
    else if (draft.roleId !== selected) setDraft(draftOfRole(role, channel));
  }, [channel.roles, selected, saving]);
  const failed = roleSaveFailed.value;
  useEffect(() => {
    if (failed.n !== failures.current && saving !== null && failed.command === saving) setSaving(null);
    failures.current = failed.n;
  }, [failed.n]);

  const choose = (roleId: string) => {
    const role = channel.roles.find((r) => r.id === roleId);
    setSelected(role ? role.id : "");
    setDraft(role ? draftOfRole(role, channel) : newRoleDraft());
    setRenaming(false);
    setConfirming(false);
    setProblem("");
  };
  const edit = (next: RoleEditorDraft) => {
    setDraft(next);
    setStatus("");
  };
  const save = () => {
    const issue = draftProblem(draft);
    setProblem(issue);
    if (issue !== "") return;
    const label = draft.badgeLabel.trim();
    page.send(
      cmd.saveChannelRole(channel.id, {
        roleId: draft.roleId,
        name: draft.name.trim(),
        makeDefault: draft.makeDefault,
        badge: label === "" ? null : { label, color: draft.badgeColor },
        permissions: draft.permissions,
        assignableRoles: draft.assignableRoles,
      }),
    );
    setStatus("");
    setSaving("saveChannelRole");
  };
  const remove = () => {
    if (!canDelete(draft, channel)) return;
    if (!confirming) {
      setConfirming(true);
      return;
    }
    page.send(cmd.deleteChannelRole(channel.id, draft.roleId));
    setStatus("");
    setSaving("deleteChannelRole");
  };

  const busy = saving !== null;
  const nameEditable = draft.roleId === "" || renaming;
  const others = channel.roles.filter((r) => r.id !== draft.roleId);
  return (
    <Modal page={page} id="roles-dialog" title={kRoleTexts.title} onClose={() => !busy && onClose()} escape={!busy} closable={!busy}>
      <fieldset class="role-editor" disabled={busy}>
        <label class="role-field">
          <span>{kRoleTexts.role}</span>
          <select id="role-select" value={selected} onChange={(e) => choose(e.currentTarget.value)}>
            {channel.roles.map((r) => (
              <option key={r.id} value={r.id}>
                {r.name}
              </option>
            ))}
            <option value="">{kRoleTexts.newRole}</option>
          </select>
        </label>
        <div class="role-name-row">
          <label class="role-field">
            <span>{kRoleTexts.name}</span>
            <input id="role-name" type="text" value={draft.name} disabled={!nameEditable} onInput={(e) => edit({ ...draft, name: e.currentTarget.value })} />
          </label>
          {draft.roleId !== "" && !renaming && (
            <button type="button" id="role-rename" onClick={() => setRenaming(true)}>
              {kRoleTexts.rename}
            </button>
          )}
        </div>
        <div class="role-badge-row">
          <label class="role-field">
            <span>{kRoleTexts.badge}</span>
            <input
              id="role-badge"
              type="text"
              placeholder={kRoleTexts.optional}
              maxLength={kBadgeLabelMax}
              value={draft.badgeLabel}
              onInput={(e) => edit({ ...draft, badgeLabel: e.currentTarget.value })}
            />
          </label>
          <label class="role-field">
            <span>{kRoleTexts.color}</span>
            <input id="role-badge-color" type="color" value={draft.badgeColor} onInput={(e) => edit({ ...draft, badgeColor: e.currentTarget.value })} />
          </label>
          <Badge label={draft.badgeLabel} color={draft.badgeColor} />
        </div>
        <label class="role-default">
          <input id="role-default" type="checkbox" checked={draft.makeDefault} onChange={(e) => edit({ ...draft, makeDefault: e.currentTarget.checked })} />
          <span>{kRoleTexts.makeDefault}</span>
        </label>
        {shownGroups(channel.roomAccessRights).map((g) => (
          <section key={g.title} class="role-group" data-group={g.title}>
            <GroupSwitch state={groupState(draft.permissions, g.names)} label={g.title} onToggle={() => edit(toggleGroup(draft, g.names))} />
            {g.names.map((name) => (
              <label key={name} class="role-permission">
                <input type="checkbox" data-permission={name} checked={draft.permissions.includes(name)} onChange={() => edit(togglePermission(draft, name))} />
                <span>{kPermissionLabels[name]}</span>
              </label>
            ))}
            {g.names.includes("assignRole") && draft.permissions.includes("assignRole") && (
              <div class="role-assignable" aria-label={kRoleTexts.assignable}>
                <span class="role-assignable-title">{kRoleTexts.assignable}</span>
                {others.length === 0 ? (
                  <p class="empty-text">{kRoleTexts.noRoles}</p>
                ) : (
                  others.map((r) => (
                    <label key={r.id} class="role-permission">
                      <input
                        type="checkbox"
                        data-role={r.id}
                        checked={draft.assignableRoles.includes(r.id)}
                        onChange={() =>
                          edit({ ...draft, assignableRoles: draft.assignableRoles.includes(r.id) ? draft.assignableRoles.filter((x) => x !== r.id) : [...draft.assignableRoles, r.id] })
                        }
                      />
                      <span>{r.name}</span>
                    </label>
                  ))
                )}
              </div>
            )}
          </section>
        ))}
        {confirming && <p class="role-delete-warning">{kRoleTexts.deleteWarning}</p>}
        {problem !== "" && <p class="role-problem">{problem}</p>}
        {status !== "" && (
          <p class="role-status" role="status">
            {status}
          </p>
        )}
      </fieldset>
      <div class="dialog-actions">
        {canDelete(draft, channel) && (
          <button type="button" id="role-delete" class="danger" disabled={busy} onClick={remove}>
            {confirming ? kRoleTexts.confirmDelete : kRoleTexts.delete}
          </button>
        )}
        <button type="button" class="close" disabled={busy}>
          {kRoleTexts.close}
        </button>
        <button type="button" id="role-save" class="primary" disabled={busy} onClick={save}>
          {kRoleTexts.save}
        </button>
      </div>
    </Modal>
  );
}
