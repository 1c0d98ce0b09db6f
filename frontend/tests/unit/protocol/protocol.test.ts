import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Protocol, kUnsupportedText, type ErrorHooks, type SpeechModel } from "../../../src/protocol/protocol";
import * as c from "../../../src/protocol/commands";
import type { ProtocolEvent } from "../../../src/protocol/events";
import { ManualBridge } from "../manual_bridge";

function watch(p: Promise<unknown>) {
  const state: { status: string; value: unknown } = { status: "pending", value: undefined };
  p.then(
    (value) => Object.assign(state, { status: "resolved", value }),
    (value) => Object.assign(state, { status: "rejected", value }),
  );
  return state;
}

const settle = () => vi.advanceTimersByTimeAsync(0);

function setup(state: Record<string, unknown> = {}, extra: { speech?: SpeechModel; callId?: string } = {}) {
  const bridge = new ManualBridge();
  const session = { id: "a1" };
  const log: string[] = [];
  const events: ProtocolEvent[] = [];
  let n = 0;
  const hooks: ErrorHooks = {
    notice: (text) => log.push(`notice ${text}`),
    stopVoice: () => log.push("stopVoice"),
    callId: () => extra.callId ?? "",
  };
  const protocol = new Protocol({
    bridge,
    session: () => session.id,
    hooks,
    makeTag: () => `tag${++n}`,
    ...(extra.speech ? { speech: extra.speech } : {}),
  });
  const all = new Proxy({}, { get: () => (e: ProtocolEvent) => events.push(e) });
  protocol.subscribe(all);
  if (state !== null) protocol.handle({ type: "state", ...state }, false);
  // The commands written through Send, as objects.
  const sent = () => bridge.calls.filter((x) => x.method === "Send").map((x) => JSON.parse(x.args[1] as string) as c.Command);
  const answerAll = () => {
    for (const call of bridge.calls) call.resolve(null);
  };
  const types = () => events.map((e) => e.type);
  return { bridge, session, log, events, protocol, sent, answerAll, types };
}

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe("Protocol: online state and gates", () => {
  it("fails every command before the first live state without reaching the bridge", async () => {
    const bridge = new ManualBridge();
    const protocol = new Protocol({ bridge, session: () => "a1" });
    protocol.handle({ type: "state", messageReactions: true }, true);
    expect(protocol.online).toBe(false);
    expect(protocol.flags.enabled.has("messageReactions")).toBe(true);
    await expect(protocol.send(c.join("r1"))).rejects.toBe("Нет соединения с сервером");
    expect(bridge.calls).toEqual([]);
  });

  it("writes commands with the attempt id once online", async () => {
    const s = setup();
    const done = watch(s.protocol.send(c.read("r1", "m1")));
    await settle();
    expect(s.bridge.calls.map((x) => x.args)).toEqual([["a1", JSON.stringify({ type: "read", room: "r1", messageId: "m1" })]]);
    s.answerAll();
    await settle();
    expect(done.status).toBe("resolved");
  });

  it.each([
    { name: "a reaction without reactions", state: {}, command: c.setReaction("r1", "m1", "👍") },
    { name: "a poll without polls", state: {}, command: c.createPoll("r1", { question: "?", options: ["a", "b"], anonymous: false }) },
    { name: "a poll in a direct chat", state: { polls: true }, command: c.createPoll("dm-u1", { question: "?", options: ["a", "b"], anonymous: false }) },
    { name: "an edit without editing", state: {}, command: c.editChatMessage("r1", "m1", "x", 0, "t") },
    { name: "a self-only deletion without own deletion", state: {}, command: c.deleteChatMessage("r1", "m1", true) },
    { name: "a rotation without rotation", state: {}, command: c.rotateFriendId("12345678") },
    { name: "an alias without aliases", state: {}, command: c.setFriendAlias("u1", "x", "t") },
    { name: "activity without activity", state: {}, command: c.directActivity("dm-u1", "typing") },
  ])("refuses $name", async ({ state, command }) => {
    const s = setup(state);
    await expect(s.protocol.send(command)).rejects.toBe(kUnsupportedText);
    expect(s.bridge.calls).toEqual([]);
  });

  it.each([
    { state: { messageReactions: true }, command: c.setReaction("r1", "m1", "👍") },
    { state: { polls: true }, command: c.votePoll("r1", "m1", 1) },
    { state: { ownMessageDeletion: true }, command: c.deleteChatMessage("r1", "m1", true) },
    { state: {}, command: c.deleteChatMessage("r1", "m1") },
  ])("sends $command.type once the server announced it", async ({ state, command }) => {
    const s = setup(state);
    void s.protocol.send(command);
    await settle();
    expect(s.sent()).toEqual([command]);
  });
});

describe("Protocol: message sends", () => {
  it("tags a message and finishes it on the write and the echo", async () => {
    const s = setup({ messageReceipts: true });
    const send = s.protocol.sendMessage("r1", "привет", { replyTo: "m0" });
    expect(send.clientTag).toBe("tag1");
    const done = watch(send.done);
    await settle();
    expect(s.sent()).toEqual([{ type: "message", room: "r1", text: "привет", replyTo: "m0", clientTag: "tag1" }]);
    s.answerAll();
    await settle();
    expect(done.status).toBe("pending");
    s.protocol.handle({ type: "message", room: "r1", mine: true, message: { id: "m1", mine: true, clientTag: "tag1", text: "привет" } }, false);
    await settle();
    expect(done.status).toBe("resolved");
    expect(s.types()).toEqual(["state", "message"]);
  });

  it("finishes a send confirmed by a history", async () => {
    const s = setup({ messageReceipts: true });
    const done = watch(s.protocol.sendSticker("r1", { stickerId: "s1" }).done);
    s.answerAll();
    s.protocol.handle({ type: "history", room: "r1", messages: [{ id: "m1", mine: true, clientTag: "tag1" }] }, false);
    await settle();
    expect(done.status).toBe("resolved");
  });

  it("fails an unconfirmed send after ten seconds", async () => {
    const s = setup({ messageReceipts: true, polls: true });
    const done = watch(s.protocol.createPoll("r1", { question: "?", options: ["a", "b"], anonymous: true }).done);
    await settle();
    s.answerAll();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(done).toEqual({ status: "rejected", value: "Сервер не подтвердил отправку" });
  });

  it("keeps the tag of a retry", async () => {
    const s = setup({ messageReceipts: true });
    const send = s.protocol.sendMessage("r1", "x", { clientTag: "0123456789abcdef01234567" });
    expect(send.clientTag).toBe("0123456789abcdef01234567");
    await settle();
    expect(s.sent()[0]!.clientTag).toBe("0123456789abcdef01234567");
    send.done.catch(() => undefined);
  });

  it("sends without a tag and finishes on the write when the server has no receipts", async () => {
    const s = setup();
    const send = s.protocol.sendMessage("r1", "x");
    expect(send.clientTag).toBe("");
    const done = watch(send.done);
    await settle();
    expect(s.sent()).toEqual([{ type: "message", room: "r1", text: "x" }]);
    s.answerAll();
    await settle();
    expect(done.status).toBe("resolved");
  });

  it("fails a send named by an error and shows the text, without passing the error on", async () => {
    const s = setup({ messageReceipts: true });
    const done = watch(s.protocol.sendMessage("r1", "x").done);
    s.protocol.handle({ type: "error", command: "message", clientTag: "tag1", text: "Отправка запрещена" }, false);
    await settle();
    expect(done).toEqual({ status: "rejected", value: "Отправка запрещена" });
    expect(s.log).toEqual(["notice Отправка запрещена"]);
    expect(s.types()).toEqual(["state"]);
  });
});

describe("Protocol: requests and replies", () => {
  it("matches an edit's reply by its tag and passes only the matching reply on", async () => {
    const s = setup({ messageEditing: true });
    const outcome = watch(s.protocol.editMessage("r1", "m1", "новый", 2));
    await settle();
    expect(s.sent()).toEqual([{ type: "editChatMessage", room: "r1", messageId: "m1", text: "новый", request: "2", clientTag: "tag1" }]);
    s.protocol.handle({ type: "messageEditResult", request: "other", error: "" }, false);
    s.protocol.handle({ type: "messageEditResult", request: "tag1", error: "Сообщение изменилось" }, false);
    await settle();
    expect(outcome.value).toEqual({ ok: false, error: "Сообщение изменилось" });
    expect(s.types()).toEqual(["state", "messageEditResult"]);
  });

  it("ignores the late reply to a timed-out alias change", async () => {
    const s = setup({ friendAliases: true });
    const outcome = watch(s.protocol.setFriendAlias("u1", "Саша"));
    await vi.advanceTimersByTimeAsync(10_000);
    expect(outcome.value).toEqual({ ok: false, error: "Сервер не ответил" });
    s.protocol.handle({ type: "friendAliasResult", request: "tag1", error: "" }, false);
    expect(s.types()).toEqual(["state"]);
  });

  it("sends a forward with the dialog's tag", async () => {
    const s = setup({ messageForwarding: true });
    const outcome = watch(s.protocol.forward("r1", ["m1"], { friend: "u2" }, "fw1"));
    await settle();
    expect(s.sent()).toEqual([{ type: "forwardMessages", room: "r1", messageIds: ["m1"], clientTag: "fw1", to: "u2" }]);
    s.protocol.handle({ type: "messagesForwarded", request: "fw1", error: "" }, false);
    await settle();
    expect(outcome.value).toEqual({ ok: true, error: "" });
  });
});

describe("Protocol: profile saves and friend requests", () => {
  it("resolves a profile save by its confirmation and passes the confirmation on", async () => {
    const s = setup({ avatars: {} });
    const saved = watch(s.protocol.saveProfile(c.setAvatar("QUJD")));
    await settle();
    expect(s.protocol.pendingProfileSave).toBe("setAvatar");
    s.protocol.handle({ type: "avatarSaved" }, false);
    await settle();
    expect(saved.status).toBe("resolved");
    expect(s.types()).toEqual(["state", "avatarSaved"]);
  });

  it("does nothing for a rotation confirmation without a pending rotation", () => {
    const s = setup({ friendIdRotation: true });
    s.protocol.handle({ type: "friendIdRotated" }, false);
    expect(s.types()).toEqual(["state"]);
  });

  it("stops the error handling at a rejected profile save", async () => {
    const s = setup();
    const saved = watch(s.protocol.saveProfile(c.setAbout("x")));
    s.protocol.handle({ type: "error", command: "setAbout", text: "Слишком длинно" }, false);
    await settle();
    expect(saved).toEqual({ status: "rejected", value: "Слишком длинно" });
    expect(s.log).toEqual([]);
  });

  it("finishes a friend request when the state lists it as sent", async () => {
    const s = setup();
    const request = watch(s.protocol.addFriend("12345678"));
    await settle();
    expect(s.sent()).toEqual([{ type: "friend", friendId: "12345678" }]);
    s.protocol.handle({ type: "state", outgoing: ["87654321"] }, false);
    await settle();
    expect(request.status).toBe("pending");
    s.protocol.handle({ type: "state", outgoing: ["87654321", "12345678"] }, false);
    await settle();
    expect(request.value).toEqual({ ok: true, error: "" });
  });

  it("ends a friend request on its error", async () => {
    const s = setup();
    const request = watch(s.protocol.addFriend("12345678"));
    s.protocol.handle({ type: "error", command: "friend", text: "Пользователь не найден" }, false);
    await settle();
    expect(request.value).toEqual({ ok: false, error: "Пользователь не найден" });
    expect(s.log).toEqual(["notice Пользователь не найден"]);
  });
});

describe("Protocol: the connection ends", () => {
  it.each([
    { name: "going offline", end: (p: Protocol) => p.handle({ type: "offline" }, false), text: "Нет соединения с сервером", friendNotice: true, passed: true },
    { name: "a failed attempt", end: (p: Protocol) => p.goOffline(), text: "Нет соединения с сервером", friendNotice: true, passed: false },
    { name: "signing out", end: (p: Protocol) => p.signOut(), text: "Вы вышли из аккаунта", friendNotice: false, passed: false },
  ])("$name settles everything pending", async ({ end, text, friendNotice, passed }) => {
    const s = setup({ messageReceipts: true, messageForwarding: true, friendAliases: true });
    const message = watch(s.protocol.sendMessage("r1", "x").done);
    const profile = watch(s.protocol.saveProfile(c.setAbout("x")));
    const forward = watch(s.protocol.forward("r1", ["m1"], { room: "r2" }, "fw"));
    const alias = watch(s.protocol.setFriendAlias("u1", "x"));
    const friend = watch(s.protocol.addFriend("12345678"));
    await settle();
    end(s.protocol);
    await settle();
    expect(message).toEqual({ status: "rejected", value: text });
    expect(profile).toEqual({ status: "rejected", value: text });
    expect(forward.value).toEqual({ ok: false, error: text });
    expect(alias.value).toEqual({ ok: false, error: text });
    expect(friend.value).toEqual({ ok: false, error: text });
    expect(s.log).toEqual(friendNotice ? [`notice ${text}`] : []);
    expect(s.types().includes("offline")).toBe(passed);
    expect(s.protocol.online).toBe(false);
    await expect(s.protocol.send(c.join("r1"))).rejects.toBe("Нет соединения с сервером");
  });

  it("is online again with the next live state", async () => {
    const s = setup();
    s.protocol.goOffline();
    s.protocol.handle({ type: "state" }, true);
    expect(s.protocol.online).toBe(false);
    s.protocol.handle({ type: "state" }, false);
    expect(s.protocol.online).toBe(true);
  });
});

describe("Protocol: voice errors", () => {
  it.each([
    { reason: "", hangup: true },
    { reason: "transferred", hangup: false },
    { reason: "disconnected", hangup: false },
    { reason: "removed", hangup: false },
  ])("a voice error with reason $reason during a call hangs up: $hangup", async ({ reason, hangup }) => {
    const s = setup({}, { callId: "call1" });
    s.protocol.handle({ type: "error", command: "voice", reason, text: "Эфир прерван", roomName: "Зал" }, false);
    await settle();
    expect(s.sent()).toEqual(hangup ? [{ type: "hangup", room: "call1" }] : []);
    expect(s.log[0]).toBe("stopVoice");
  });
});

describe("Protocol: friends and avatars", () => {
  it("declines all requests with one command when the server has it", async () => {
    const s = setup({ declineAllFriendRequests: true });
    const done = s.protocol.declineAll([{ id: "q1", friendId: "1", name: "" }]);
    await settle();
    s.answerAll();
    await done;
    expect(s.sent()).toEqual([{ type: "declineAllFriendRequests" }]);
  });

  it("otherwise declines one by one and stops when the connection changes", async () => {
    const s = setup();
    const requests = ["q1", "q2", "q3"].map((id) => ({ id, friendId: "", name: "" }));
    const done = s.protocol.declineAll(requests);
    await settle();
    expect(s.sent()).toEqual([{ type: "declineFriend", to: "q1" }]);
    s.answerAll();
    await settle();
    expect(s.sent().length).toBe(2);
    s.session.id = "a2";
    s.answerAll();
    await done;
    expect(s.sent()).toEqual([
      { type: "declineFriend", to: "q1" },
      { type: "declineFriend", to: "q2" },
    ]);
  });

  it("asks for each avatar key once until it arrives", async () => {
    const s = setup();
    s.protocol.requestAvatar("k1");
    s.protocol.requestAvatar("k1");
    s.protocol.requestAvatar("k2");
    await settle();
    expect(s.sent().map((x) => x.to)).toEqual(["k1", "k2"]);
    s.protocol.handle({ type: "avatar", key: "k1", image: "/9j/" }, false);
    s.protocol.requestAvatar("k1");
    s.protocol.requestAvatar("k2");
    await settle();
    expect(s.sent().map((x) => x.to)).toEqual(["k1", "k2", "k1"]);
    expect(s.types()).toEqual(["state", "avatar"]);
  });

  it("asks again for an avatar whose request failed", async () => {
    const s = setup();
    s.protocol.requestAvatar("k1");
    await settle();
    s.bridge.calls[0]!.reject("Сервер недоступен");
    await settle();
    s.protocol.requestAvatar("k1");
    await settle();
    expect(s.sent().map((x) => x.to)).toEqual(["k1", "k1"]);
  });
});

describe("Protocol: subscribers", () => {
  it("keeps passing events on when one subscriber throws, and stops after unsubscribing", () => {
    const s = setup();
    const seen: string[] = [];
    const errors = vi.spyOn(console, "error").mockImplementation(() => undefined);
    s.protocol.subscribe({
      unread: () => {
        throw new Error("view failed");
      },
    });
    const off = s.protocol.subscribe({ unread: (e, local) => seen.push(`${e.room}:${e.unread}:${local}`) });
    s.protocol.handle({ type: "unread", room: "r1", unread: 3 }, true);
    off();
    s.protocol.handle({ type: "unread", room: "r1", unread: 4 }, false);
    s.protocol.handle({ type: "nonsense" }, false);
    expect(seen).toEqual(["r1:3:true"]);
    // The failing subscriber got both events; the other only the one before it left.
    expect(errors).toHaveBeenCalledTimes(2);
    errors.mockRestore();
  });
});

describe("Protocol: invitation confirmations", () => {
  it.each([
    ["callInviteSent", "Звоним другу…"],
    ["roomInviteSent", "Приглашение в комнату отправлено"],
    ["voiceInviteSent", "Приглашение в эфир отправлено"],
  ])("%s becomes the notice %s", (type, text) => {
    const s = setup();
    s.protocol.handle({ type }, false);
    expect(s.log).toEqual([`notice ${text}`]);
    expect(s.types()).toContain(type);
  });
});

describe("Protocol: failing page hooks", () => {
  it("survives a hook that throws and handles the next event", () => {
    const bridge = new ManualBridge();
    const errors = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const protocol = new Protocol({
      bridge,
      session: () => "a1",
      hooks: {
        notice: () => {
          throw new Error("view failed");
        },
      },
    });
    const seen: number[] = [];
    protocol.subscribe({ unread: (e) => seen.push(e.unread) });
    protocol.handle({ type: "state" }, false);
    expect(() => protocol.handle({ type: "error", command: "x", text: "Ошибка" }, false)).not.toThrow();
    protocol.handle({ type: "unread", room: "r1", unread: 2 }, false);
    expect(seen).toEqual([2]);
    expect(errors).toHaveBeenCalledTimes(1);
    errors.mockRestore();
  });
});

describe("Protocol: voice replies", () => {
  function speech(ready = true) {
    const jobs: { messageId: string; resolve: (t: string) => void; reject: (e: unknown) => void }[] = [];
    const model: SpeechModel = {
      ready: () => ready,
      transcribe: (job) => new Promise<string>((resolve, reject) => jobs.push({ messageId: job.messageId, resolve, reject })),
    };
    return { model, jobs };
  }

  it("offers voice replies once per connection when the server asks and the model is ready", async () => {
    const sp = speech();
    const s = setup({ voiceReplies: true }, { speech: sp.model });
    s.protocol.handle({ type: "state", voiceReplies: true }, false);
    await settle();
    expect(s.sent()).toEqual([{ type: "voiceReplyReady" }]);
    s.session.id = "a2";
    s.protocol.handle({ type: "state", voiceReplies: true }, false);
    await settle();
    expect(s.sent()).toEqual([{ type: "voiceReplyReady" }, { type: "voiceReplyReady" }]);
  });

  it.each([
    { name: "the server does not ask", state: {}, ready: true },
    { name: "the model is not ready", state: { voiceReplies: true }, ready: false },
  ])("does not offer voice replies when $name", async ({ state, ready }) => {
    const s = setup(state, { speech: speech(ready).model });
    await settle();
    expect(s.sent()).toEqual([]);
  });

  it("offers again after a failed offer", async () => {
    const s = setup({ voiceReplies: true }, { speech: speech().model });
    await settle();
    s.bridge.calls[0]!.reject("Сервер недоступен");
    await settle();
    s.protocol.speechReady();
    await settle();
    expect(s.sent()).toEqual([{ type: "voiceReplyReady" }, { type: "voiceReplyReady" }]);
  });

  it("answers each job once, one at a time, with empty text when recognition failed", async () => {
    const sp = speech();
    const s = setup({ voiceReplies: true }, { speech: sp.model });
    await settle();
    s.answerAll();
    const jobs = { type: "voiceReplyJobs", jobs: [{ room: "r1", messageId: "m1", attachmentId: "f1" }, { room: "r1", messageId: "m2", attachmentId: "f2" }] };
    s.protocol.handle(jobs, false);
    s.protocol.handle(jobs, false);
    await settle();
    expect(sp.jobs.map((j) => j.messageId)).toEqual(["m1"]);
    sp.jobs[0]!.resolve("привет");
    await settle();
    s.answerAll();
    await settle();
    expect(sp.jobs.map((j) => j.messageId)).toEqual(["m1", "m2"]);
    sp.jobs[1]!.reject(new Error("model failed"));
    await settle();
    expect(s.sent().slice(1)).toEqual([
      { type: "answerVoiceReply", room: "r1", messageId: "m1", text: "привет" },
      { type: "answerVoiceReply", room: "r1", messageId: "m2", text: "" },
    ]);
  });

  it("drops the answer when the connection changed during the transcription", async () => {
    const sp = speech();
    const s = setup({ voiceReplies: true }, { speech: sp.model });
    await settle();
    s.protocol.handle({ type: "voiceReplyJobs", jobs: [{ room: "r1", messageId: "m1", attachmentId: "f1" }] }, false);
    await settle();
    s.session.id = "a2";
    sp.jobs[0]!.resolve("привет");
    await settle();
    expect(s.sent()).toEqual([{ type: "voiceReplyReady" }]);
  });
});
