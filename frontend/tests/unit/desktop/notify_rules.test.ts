import { describe, expect, it } from "vitest";
import {
  callKey,
  chatKey,
  chatTitle,
  effectivePrivacy,
  messageNotification,
  moderationNotification,
  parseKey,
  socialNotifications,
  type MessageInput,
  type SocialSnapshot,
} from "../../../src/desktop/notify_rules";
import { channel, friend, friendRequest, incomingCall, roomInvite } from "../../../src/protocol/records";

describe("the privacy in effect", () => {
  it.each([
    { stored: "show", older: undefined, streamer: false, want: "show" },
    { stored: "hideMessage", older: true, streamer: false, want: "hideMessage" },
    { stored: "hideSenderAndMessage", older: undefined, streamer: false, want: "hideSenderAndMessage" },
    { stored: "hideMessage", older: undefined, streamer: true, want: "hideSenderAndMessage" },
    { stored: undefined, older: true, streamer: false, want: "hideSenderAndMessage" },
    { stored: undefined, older: false, streamer: false, want: "show" },
    { stored: "bogus", older: "yes", streamer: false, want: "show" },
    { stored: 3, older: undefined, streamer: false, want: "show" },
  ])("stored $stored, older $older, streamer $streamer → $want", ({ stored, older, streamer, want }) => {
    expect(effectivePrivacy(stored, older, streamer)).toBe(want);
  });
});

describe("message notifications", () => {
  const direct: MessageInput = { direct: true, chatTitle: "Алиса", sender: "Алиса", text: "привет", sticker: false, fileName: "" };
  const room: MessageInput = { direct: false, chatTitle: "Клуб / Общая", sender: "Борис", text: "всем привет", sticker: false, fileName: "" };
  it.each([
    { name: "direct, shown", m: direct, privacy: "show", want: { title: "Алиса", body: "привет" } },
    { name: "room, shown", m: room, privacy: "show", want: { title: "Клуб / Общая", body: "Борис: всем привет" } },
    { name: "direct sticker", m: { ...direct, text: "", sticker: true }, privacy: "show", want: { title: "Алиса", body: "Стикер" } },
    { name: "room sticker", m: { ...room, text: "", sticker: true }, privacy: "show", want: { title: "Клуб / Общая", body: "Борис: Стикер" } },
    { name: "a file without text", m: { ...room, text: "", fileName: "отчёт.pdf" }, privacy: "show", want: { title: "Клуб / Общая", body: "Борис: отчёт.pdf" } },
    { name: "direct, message hidden", m: direct, privacy: "hideMessage", want: { title: "Алиса", body: "Новое сообщение" } },
    { name: "room, message hidden", m: room, privacy: "hideMessage", want: { title: "Клуб / Общая", body: "Борис: Новое сообщение" } },
    { name: "direct, everything hidden", m: direct, privacy: "hideSenderAndMessage", want: { title: "Новое сообщение", body: "Откройте Mervik для просмотра." } },
    { name: "room, everything hidden", m: room, privacy: "hideSenderAndMessage", want: { title: "Новое сообщение", body: "Откройте Mervik для просмотра." } },
  ] as const)("$name", ({ m, privacy, want }) => {
    expect(messageNotification(m, privacy)).toEqual(want);
  });
});

const empty: SocialSnapshot = { incoming: [], roomInvites: [], rooms: [], requests: [], friends: [] };
const call1 = incomingCall({ id: "c1", inviteId: "i1", name: "Алиса" })!;
const group = incomingCall({ id: "c2", inviteId: "i2", name: "Вечер", participants: [] })!;
const invRoom = roomInvite({ id: "v1", from: "Борис", channel: "Клуб", name: "Общая", voice: false })!;
const invAir = roomInvite({ id: "v2", from: "Вера", channel: "Клуб", name: "", voice: true })!;
const chOwn = channel({ id: "k1", name: "Мой", owner: true })!;
const chNew = channel({ id: "k2", name: "Чужой" })!;
const req = friendRequest({ id: "q1", friendId: "22222222", name: "Глеб" })!;
const fAccepted = friend({ id: "f1", friendId: "33333333", name: "Дина" })!;
const fFromRequest = friend({ id: "f2", friendId: "22222222", name: "Глеб" })!;

function texts(list: ReturnType<typeof socialNotifications>) {
  return list.map((n) => [n.kind, n.title, n.body]);
}

describe("social notifications", () => {
  it("tells new calls and invitations even without a previous state", () => {
    const next = { ...empty, incoming: [call1, group], roomInvites: [invRoom, invAir], rooms: [chNew], requests: [req], friends: [fAccepted] };
    expect(texts(socialNotifications(null, next, "show"))).toEqual([
      ["call", "Входящий звонок", "Алиса"],
      ["call", "Входящий групповой звонок", "Вечер"],
      ["plain", "Приглашение в комнату", "Борис · Клуб / Общая"],
      ["plain", "Приглашение в эфир", "Вера · Клуб"],
    ]);
  });

  it("compares ids with the previous state of the account", () => {
    const previous = { ...empty, incoming: [call1], roomInvites: [invRoom], rooms: [chOwn], requests: [req], friends: [] };
    const next = {
      ...empty,
      incoming: [call1, group],
      roomInvites: [invRoom],
      rooms: [chOwn, chNew, channel({ id: "k3", name: "Свой новый", owner: true })!],
      requests: [friendRequest({ id: "q2", friendId: "44444444", name: "Ева" })!],
      friends: [fFromRequest, fAccepted],
    };
    expect(texts(socialNotifications(previous, next, "show"))).toEqual([
      ["call", "Входящий групповой звонок", "Вечер"],
      ["plain", "Приглашение в канал", "Чужой"],
      ["plain", "Заявка в друзья", "Ева"],
      ["plain", "Заявка в друзья принята", "Дина"],
    ]);
  });

  it("notifies nothing when only presence changed", () => {
    const before = { ...empty, incoming: [call1], rooms: [chNew], friends: [fAccepted], requests: [req] };
    const after = {
      ...before,
      incoming: [{ ...call1, name: "Алиса (другое имя)" }],
      rooms: [{ ...chNew, count: 5 }],
      friends: [{ ...fAccepted, online: true, away: true }],
    };
    expect(socialNotifications(before, after, "show")).toEqual([]);
  });

  it("rings again for a new invitation to the same call", () => {
    const again = { ...call1, inviteId: "i9" };
    expect(texts(socialNotifications({ ...empty, incoming: [call1] }, { ...empty, incoming: [again] }, "show"))).toEqual([["call", "Входящий звонок", "Алиса"]]);
  });

  it("hides the details with everything hidden, and only then", () => {
    const next = { ...empty, incoming: [call1], roomInvites: [invRoom], rooms: [chNew], requests: [req] };
    expect(texts(socialNotifications(empty, next, "hideSenderAndMessage"))).toEqual([
      ["call", "Входящий звонок", "Данные звонка скрыты"],
      ["plain", "Приглашение в комнату", "Откройте Mervik для просмотра."],
      ["plain", "Приглашение в канал", "Откройте Mervik для просмотра."],
      ["plain", "Заявка в друзья", "Откройте Mervik для просмотра."],
    ]);
    expect(texts(socialNotifications(empty, next, "hideMessage")).map((t) => t[2])).toEqual(["Алиса", "Борис · Клуб / Общая", "Чужой", "Глеб"]);
  });

  it("hands the call to the caller so that its key can be built", () => {
    const [n] = socialNotifications(null, { ...empty, incoming: [call1] }, "show");
    expect(n?.kind === "call" ? callKey("att", n.call) : "").toBe('["att","c1","i1"]');
  });
});

describe("moderation notifications", () => {
  const notice = { title: "Отправка сообщений запрещена", description: "В канале «Клуб» вы можете читать чат.", at: "", until: "" };
  it.each([
    { privacy: "show", body: notice.description },
    { privacy: "hideMessage", body: notice.description },
    { privacy: "hideSenderAndMessage", body: "Откройте Mervik для просмотра." },
  ] as const)("with $privacy", ({ privacy, body }) => {
    expect(moderationNotification(notice, privacy)).toEqual({ title: notice.title, body });
  });
});

describe("notification keys and titles", () => {
  it("builds and reads keys", () => {
    expect(chatKey("acc", "r1")).toBe('["acc","r1"]');
    expect(parseKey(chatKey("acc", "r1"), 2)).toEqual(["acc", "r1"]);
    expect(parseKey('["a","b","c"]', 2)).toBeNull();
    expect(parseKey('["a",1]', 2)).toBeNull();
    expect(parseKey("not json", 2)).toBeNull();
    expect(parseKey(42, 2)).toBeNull();
  });

  it("names the chat", () => {
    const channels = [channel({ id: "k", name: "Клуб", rooms: [{ id: "r", name: "Общая" }] })!];
    const names = new Map([["dm-1", "Алиса"]]);
    expect(chatTitle("k", channels, names, null)).toBe("Клуб");
    expect(chatTitle("r", channels, names, null)).toBe("Клуб / Общая");
    expect(chatTitle("dm-1", channels, names, null)).toBe("Алиса");
    expect(chatTitle("call-1", channels, names, { id: "call-1", name: "Созвон" })).toBe("Созвон");
    expect(chatTitle("gone", channels, names, null)).toBe("");
  });
});
