// The channel's members with their rights and badges: the members list (from the channel menu),
// the rights dialog ("permissions-dialog") and the badge dialog ("member-badge-dialog"). Each
// closes when the server confirms, or by itself once a new "state" shows the right lost or the
// member gone; none can be cancelled while saving.

import { signal } from "@preact/signals";
import { useEffect, useRef, useState } from "preact/hooks";
import * as cmd from "../protocol/commands";
import type { Channel, Member } from "../protocol/records";
import type { Permission } from "../protocol/permissions";
import { Modal } from "../views/dialog";
import type { RolesHost } from "./roles_dialog";
import { badgeProblem, groupState, kBadgeLabelMax, kDefaultBadgeColor, kPermissionLabels, kRoleTexts, shownGroups } from "./rules";
import { assignableRoles, draftReady, editableMembers, kMemberTexts, mayAssign, mayBadge, previewBadge, startDraft, type RightsDraft } from "./member_rules";
import { roleSaveFailed } from "./saves";
import "./roles.css";

export type MemberDialog = { kind: "members"; channel: string } | { kind: "permissions" | "badge"; channel: string; friendId: string };

export const memberDialogFor = signal<MemberDialog | null>(null);

export interface MemberDialogsHost extends RolesHost {
  readonly state: {
    readonly channels: { readonly value: readonly Channel[] };
    readonly channelMembers: { readonly value: readonly Member[] };
    // Members who have the channel open are listed here rather than in channelMembers.
    readonly roster?: { readonly value: readonly (Member & { pending: boolean })[] };
    readonly rosterChat: { readonly value: string };
    readonly friendId: { readonly value: string };
  };
}

// The channel whose members the state lists (that of the roster shown).
export function rosterChannel(channels: readonly Channel[], roster: string): Channel | undefined {
  return channels.find((c) => c.id === roster || c.rooms.some((r) => r.id === roster));
}

function BadgePreview({ label, color }: { label: string; color: string }) {
  if (label.trim() === "") return null;
  return (
    <span class="role-badge-preview member-badge-preview" style={`background:${color}`}>
      {label.trim()}
    </span>
  );
}

// Waits for the server's word on a save: `saved` closes, an "error" of `command` ends the wait.
function useSave(page: MemberDialogsHost, command: string, event: "memberPermissionsSaved" | "memberBadgeSaved", channel: string, friendId: string, onClose: () => void) {
  const [saving, setSaving] = useState(false);
  const failures = useRef(roleSaveFailed.peek().n);
  useEffect(() => {
    if (!page.protocol || !saving) return;
    return page.protocol.subscribe({
      [event]: (e: { room: string; friendId: string }) => {
        if (e.room === channel && e.friendId === friendId) onClose();
      },
    });
  }, [saving, channel, friendId]);
  const failed = roleSaveFailed.value;
  useEffect(() => {
    if (failed.n !== failures.current && saving && failed.command === command) setSaving(false);
    failures.current = failed.n;
  }, [failed.n]);
  return [saving, setSaving] as const;
}

export function MemberDialogs({ page }: { page: MemberDialogsHost }) {
  const target = memberDialogFor.value;
  if (target === null) return null;
  const close = () => (memberDialogFor.value = null);
  const channel = page.state.channels.value.find((c) => c.id === target.channel);
  const listed = channel && rosterChannel(page.state.channels.value, page.state.rosterChat.value)?.id === channel.id;
  const people = [...(page.state.roster?.value ?? []).filter((m) => !m.pending), ...page.state.channelMembers.value];
  const members = channel && listed ? editableMembers(channel, people, page.state.friendId.value) : [];
  const member = target.kind === "members" ? undefined : members.find((m) => m.friendId === target.friendId);
  const allowed = channel !== undefined && (target.kind === "members" ? mayAssign(channel) || mayBadge(channel) : target.kind === "permissions" ? mayAssign(channel) : mayBadge(channel));
  if (!channel || !allowed || (target.kind !== "members" && !member)) {
    // The right is gone, or the channel or member left the state.
    queueMicrotask(close);
    return null;
  }
  if (target.kind === "members") return <MembersList page={page} channel={channel} members={members} listed={listed === true} onClose={close} />;
  if (target.kind === "permissions") return <RightsEditor key={member!.friendId} page={page} channel={channel} member={member!} onClose={close} />;
  return <BadgeEditor key={member!.friendId} page={page} channel={channel} member={member!} onClose={close} />;
}

function MembersList({ page, channel, members, listed, onClose }: { page: MemberDialogsHost; channel: Channel; members: readonly Member[]; listed: boolean; onClose: () => void }) {
  return (
    <Modal page={page} id="channel-members-dialog" title={`${kMemberTexts.membersTitle} «${channel.name}»`} onClose={onClose}>
      {members.length === 0 ? (
        <p class="hint">{listed ? kMemberTexts.noMembers : kMemberTexts.openChannel}</p>
      ) : (
        <ul class="member-list">
          {members.map((m) => (
            <li key={m.friendId} class="member-row" data-friend={m.friendId}>
              <span class="member-name">{m.name}</span>
              {m.badge && <BadgePreview label={m.badge.label} color={m.badge.color} />}
              {mayAssign(channel) && (
                <button type="button" class="member-rights" onClick={() => (memberDialogFor.value = { kind: "permissions", channel: channel.id, friendId: m.friendId })}>
                  {kMemberTexts.rights}
                </button>
              )}
              {mayBadge(channel) && (
                <button type="button" class="member-badge" onClick={() => (memberDialogFor.value = { kind: "badge", channel: channel.id, friendId: m.friendId })}>
                  {kMemberTexts.badge}
                </button>
              )}
            </li>
          ))}
        </ul>
      )}
    </Modal>
  );
}

function RightsEditor({ page, channel, member, onClose }: { page: MemberDialogsHost; channel: Channel; member: Member; onClose: () => void }) {
  const [draft, setDraft] = useState<RightsDraft>(() => startDraft(channel, member.friendId));
  const [saving, setSaving] = useSave(page, "setMemberPermissions", "memberPermissionsSaved", channel.id, member.friendId, onClose);
  const roles = assignableRoles(channel);
  const badge = previewBadge(channel, member.friendId, draft);
  const save = () => {
    if (!draftReady(channel, draft)) return;
    page.send(
      cmd.setMemberPermissions(channel.id, member.friendId, draft.mode === "role" ? { roleId: draft.roleId } : { permissions: draft.permissions, assignableRoles: draft.assignableRoles }),
    );
    setSaving(true);
  };
  const toggle = (names: readonly string[], on: boolean) => {
    if (draft.mode !== "individual") return;
    const rest = draft.permissions.filter((p) => !names.includes(p));
    const permissions = on ? [...rest, ...names] : rest;
    setDraft({ ...draft, permissions, assignableRoles: permissions.includes("assignRole") ? draft.assignableRoles : [] });
  };
  return (
    <Modal page={page} id="permissions-dialog" title={`${kMemberTexts.permissionsTitle} · ${member.name}`} onClose={() => !saving && onClose()} escape={!saving} closable={!saving}>
      <fieldset class="role-editor" disabled={saving}>
        {channel.owner && (
          <div class="role-field">
            <label class="role-default">
              <input type="radio" name="member-rights-mode" checked={draft.mode === "role"} onChange={() => setDraft(startDraftRole(draft))} />
              <span>{kMemberTexts.byRole}</span>
            </label>
            <label class="role-default">
              <input
                id="member-individual"
                type="radio"
                name="member-rights-mode"
                checked={draft.mode === "individual"}
                onChange={() => setDraft({ mode: "individual", permissions: [...(channel.memberPermissions[member.friendId] ?? [])], assignableRoles: [...(channel.memberAssignableRoles[member.friendId] ?? [])] })}
              />
              <span>{kRoleTexts.individual}</span>
            </label>
          </div>
        )}
        {draft.mode === "role" ? (
          roles.length === 0 ? (
            <p class="hint">{kRoleTexts.noAssignable}</p>
          ) : (
            <label class="role-field">
              <span>{kRoleTexts.role}</span>
              <select id="member-role" value={draft.roleId} onChange={(e) => setDraft({ mode: "role", roleId: e.currentTarget.value })}>
                <option value="" disabled>
                  {kRoleTexts.chooseRole}
                </option>
                {roles.map((r) => (
                  <option key={r.id} value={r.id}>
                    {r.name}
                  </option>
                ))}
              </select>
            </label>
          )
        ) : (
          shownGroups(channel.roomAccessRights).map((g) => (
            <div key={g.title} class="role-group">
              <label class="role-group-switch">
                <input type="checkbox" checked={groupState(draft.permissions, g.names) === "all"} onChange={() => toggle(g.names, groupState(draft.permissions, g.names) !== "all")} />
                <span>{g.title}</span>
              </label>
              {g.names.map((name: Permission) => (
                <label key={name} class="role-permission">
                  <input type="checkbox" data-permission={name} checked={draft.permissions.includes(name)} onChange={(e) => toggle([name], e.currentTarget.checked)} />
                  <span>{kPermissionLabels[name]}</span>
                </label>
              ))}
            </div>
          ))
        )}
        {draft.mode === "individual" && draft.permissions.includes("assignRole") && (
          <div class="role-assignable">
            <span class="role-assignable-title">{kRoleTexts.assignable}</span>
            {channel.roles.length === 0 ? (
              <span>{kRoleTexts.noRoles}</span>
            ) : (
              channel.roles.map((r) => (
                <label key={r.id} class="role-permission">
                  <input
                    type="checkbox"
                    checked={draft.assignableRoles.includes(r.id)}
                    onChange={(e) =>
                      setDraft({ ...draft, assignableRoles: e.currentTarget.checked ? [...draft.assignableRoles, r.id] : draft.assignableRoles.filter((x) => x !== r.id) })
                    }
                  />
                  <span>{r.name}</span>
                </label>
              ))
            )}
          </div>
        )}
        {badge && (
          <div class="role-badge-row">
            <span>{kRoleTexts.badge}</span>
            <BadgePreview label={badge.label} color={badge.color} />
          </div>
        )}
      </fieldset>
      <div class="dialog-actions">
        <button type="button" class="close" disabled={saving}>
          {kRoleTexts.close}
        </button>
        <button type="button" id="member-rights-save" class="primary" disabled={saving || !draftReady(channel, draft)} onClick={save}>
          {kRoleTexts.save}
        </button>
      </div>
    </Modal>
  );
}

function startDraftRole(draft: RightsDraft): RightsDraft {
  return draft.mode === "role" ? draft : { mode: "role", roleId: "" };
}

function BadgeEditor({ page, channel, member, onClose }: { page: MemberDialogsHost; channel: Channel; member: Member; onClose: () => void }) {
  const current = channel.manualBadges[member.friendId] ?? null;
  const [label, setLabel] = useState(current?.label ?? "");
  const [color, setColor] = useState(current?.color || kDefaultBadgeColor);
  const [problem, setProblem] = useState("");
  const [saving, setSaving] = useSave(page, "setMemberBadge", "memberBadgeSaved", channel.id, member.friendId, onClose);
  const save = (remove: boolean) => {
    const text = remove ? "" : badgeProblem(label);
    setProblem(text);
    if (text !== "") return;
    page.send(cmd.setMemberBadge(channel.id, member.friendId, remove ? null : { label: label.trim(), color }));
    setSaving(true);
  };
  return (
    <Modal page={page} id="member-badge-dialog" title={`${kMemberTexts.badgeTitle} · ${member.name}`} onClose={() => !saving && onClose()} escape={!saving} closable={!saving}>
      <fieldset class="role-editor" disabled={saving}>
        <div class="role-badge-row">
          <label class="role-field">
            <span>{kRoleTexts.badge}</span>
            <input id="member-badge-label" type="text" maxLength={kBadgeLabelMax * 2} value={label} onInput={(e) => setLabel(e.currentTarget.value)} />
          </label>
          <label class="role-field">
            <span>{kRoleTexts.color}</span>
            <input id="member-badge-color" type="color" value={color} onInput={(e) => setColor(e.currentTarget.value)} />
          </label>
          <BadgePreview label={label} color={color} />
        </div>
        {problem !== "" && <p class="role-problem">{problem}</p>}
      </fieldset>
      <div class="dialog-actions">
        {current && (
          <button type="button" id="member-badge-remove" disabled={saving} onClick={() => save(true)}>
            {kRoleTexts.removeBadge}
          </button>
        )}
        <button type="button" class="close" disabled={saving}>
          {kRoleTexts.close}
        </button>
        <button type="button" id="member-badge-save" class="primary" disabled={saving} onClick={() => save(false)}>
          {kRoleTexts.save}
        </button>
      </div>
    </Modal>
  );
}
