import { describe, expect, it } from "vitest";
import { chatKind, chatRestriction, deleteSetting, viewSetting, writingAllowed, type ChatSource } from "../../../src/conversation/chat_context";
import { readFlags } from "../../../src/protocol/flags";
import { channel, directChat } from "../../../src/protocol/records";

const now = Date.parse("2026-03-01T12:00:00Z");
const later = new Date(now + 60_000).toISOString();
const earlier = new Date(now - 60_000).toISOString();

function source(over: Partial<ChatSource> & { channelFields?: Record<string, unknown>; roomFields?: Record<string, unknown> } = {}): ChatSource {
  const { channelFields = {}, roomFields = {}, ...rest } = over;
  const ch = channel({ id: "c1", name: "Канал", rooms: [{ id: "r1", name: "Комната", ...roomFields }], ...channelFields })!;
  return {
    chat: "r1",
    online: true,
    flags: readFlags({ messageEditing: true, ownMessageDeletion: true, channelChatModeration: true, messageForwarding: true }),
    channels: [ch],
    directChats: [directChat({ id: "dm-1", name: "Друг", canWrite: true })!, directChat({ id: "dm-2", name: "Чужой", canWrite: false })!],
    callId: "",
    ...rest,
  };
}

describe("writing allowed", () => {
  it.each([
    { name: "a room of an old server", s: source(), ok: true },
    { name: "offline", s: source({ online: false }), ok: false },
    { name: "no chat", s: source({ chat: "" }), ok: false },
    { name: "a writable direct chat", s: source({ chat: "dm-1" }), ok: true },
    { name: "a read-only direct chat", s: source({ chat: "dm-2" }), ok: false },
    { name: "a running restriction in the room", s: source({ roomFields: { chatMutedUntil: later } }), ok: false },
    { name: "a running restriction in the channel", s: source({ channelFields: { chatMutedUntil: later } }), ok: false },
    { name: "an expired restriction", s: source({ channelFields: { chatMutedUntil: earlier } }), ok: true },
    { name: "roles without sendMessages", s: source({ channelFields: { defaultRoleId: "r", permissions: [] } }), ok: false },
    { name: "roles with sendMessages", s: source({ channelFields: { defaultRoleId: "r", permissions: ["sendMessages"] } }), ok: true },
    {
      name: "a room override taking sendMessages away",
      s: source({ channelFields: { defaultRoleId: "r", permissions: ["sendMessages"], permissionOverrides: { r1: { sendMessages: false } } } }),
      ok: false,
    },
    { name: "the owner", s: source({ channelFields: { defaultRoleId: "r", owner: true } }), ok: true },
  ])("$name → $ok", ({ s, ok }) => {
    expect(writingAllowed(s, now)).toBe(ok);
  });

  it("reports the restriction's deadline", () => {
    expect(chatRestriction(source({ roomFields: { chatMutedUntil: later } }), now)?.toISOString()).toBe(later);
    expect(chatRestriction(source(), now)).toBeNull();
  });
});

describe("chat kinds and settings", () => {
  it.each([
    { chat: "dm-9", callId: "", want: "direct" },
    { chat: "call-1", callId: "call-1", want: "call" },
    { chat: "r1", callId: "", want: "channel" },
  ] as const)("$chat is $want", ({ chat, callId, want }) => {
    expect(chatKind(source({ chat, callId }))).toBe(want);
  });

  it("gives the delete permission only where the account holds it", () => {
    expect(deleteSetting(source()).deletePermission).toBe(false);
    expect(deleteSetting(source({ channelFields: { permissions: ["deleteChatMessages"] } })).deletePermission).toBe(true);
    expect(deleteSetting(source({ chat: "dm-1" })).deletePermission).toBe(false);
  });

  it("allows reactions only online, with the flag and, in channels with roles, addReactions", () => {
    const reacting = (over: Parameters<typeof source>[0]) => viewSetting(source({ flags: readFlags({ messageReactions: true }), ...over }), false, now).canReact;
    expect(reacting({})).toBe(true);
    expect(reacting({ online: false })).toBe(false);
    expect(reacting({ flags: readFlags({}) })).toBe(false);
    expect(reacting({ channelFields: { defaultRoleId: "r", permissions: [] } })).toBe(false);
    expect(reacting({ channelFields: { defaultRoleId: "r", permissions: ["addReactions"] } })).toBe(true);
  });

  it("offers selection in the desktop shell or with server forwarding", () => {
    const noForward = source({ flags: readFlags({}) });
    expect(viewSetting(noForward, false, now).selection).toBe(false);
    expect(viewSetting(noForward, true, now).selection).toBe(true);
    expect(viewSetting(source(), false, now).selection).toBe(true);
  });
});
