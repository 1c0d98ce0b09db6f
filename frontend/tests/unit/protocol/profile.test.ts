import { describe, expect, it } from "vitest";
import * as c from "../../../src/protocol/commands";
import type { EventType } from "../../../src/protocol/events";
import { kProfileConfirmations, ProfileSaves, type ProfileCommand } from "../../../src/protocol/profile";

const flush = async () => {
  for (let i = 0; i < 5; i++) await Promise.resolve();
};

function watch(p: Promise<unknown>) {
  const state: { status: string; value: unknown } = { status: "pending", value: undefined };
  p.then(
    (value) => Object.assign(state, { status: "resolved", value }),
    (value) => Object.assign(state, { status: "rejected", value }),
  );
  return state;
}

const online = { online: true, avatars: true };
const kSaves: [c.Command, EventType][] = [
  [c.setAvatar("QUJD"), "avatarSaved"],
  [c.setAbout("Обо мне"), "aboutSaved"],
  [c.setFriendRequestPrivacy(true, "never"), "friendRequestPrivacySaved"],
  [c.setLastSeenPrivacy(true), "lastSeenPrivacySaved"],
  [c.setPlatformPrivacy(false), "platformPrivacySaved"],
  [c.setReadPrivacy(true), "readPrivacySaved"],
  [c.rotateFriendId("12345678"), "friendIdRotated"],
];

describe("profile saves", () => {
  it("pairs every profile command with one confirmation", () => {
    expect(Object.keys(kProfileConfirmations).sort()).toEqual(kSaves.map(([cmd]) => cmd.type).sort());
  });

  it.each(kSaves)("%o is resolved by %s and by nothing else", async (command, confirmation) => {
    const saves = new ProfileSaves();
    const written: c.Command[] = [];
    const result = watch(saves.save(command, online, async (x) => void written.push(x)));
    expect(written).toEqual([command]);
    for (const [, other] of kSaves) if (other !== confirmation) expect(saves.confirm(other)).toBe(false);
    await flush();
    expect(result.status).toBe("pending");
    expect(saves.confirm(confirmation)).toBe(true);
    await flush();
    expect(result.status).toBe("resolved");
    expect(saves.pendingType).toBeNull();
  });

  it.each([
    { name: "offline", command: c.setAbout("x"), conditions: { online: false, avatars: true }, text: "Для сохранения профиля подключитесь к серверу" },
    { name: "offline avatar", command: c.setAvatar("x"), conditions: { online: false, avatars: false }, text: "Для сохранения профиля подключитесь к серверу" },
    { name: "no avatars on the server", command: c.setAvatar("x"), conditions: { online: true, avatars: false }, text: "Для аватарок требуется обновление сервера Mervik" },
  ])("refuses to save when $name", async ({ command, conditions, text }) => {
    const saves = new ProfileSaves();
    let writes = 0;
    await expect(saves.save(command, conditions, async () => void writes++)).rejects.toBe(text);
    expect(writes).toBe(0);
    expect(saves.pendingType).toBeNull();
  });

  it("allows only one pending save", async () => {
    const saves = new ProfileSaves();
    const first = watch(saves.save(c.setAbout("a"), online, async () => undefined));
    await expect(saves.save(c.setReadPrivacy(true), online, async () => undefined)).rejects.toBe("Профиль ещё сохраняется");
    expect(saves.pendingType).toBe("setAbout");
    saves.confirm("aboutSaved");
    await flush();
    expect(first.status).toBe("resolved");
    const second = watch(saves.save(c.setReadPrivacy(true), online, async () => undefined));
    saves.confirm("readPrivacySaved");
    await flush();
    expect(second.status).toBe("resolved");
  });

  it.each<{ name: string; act: (s: ProfileSaves) => boolean | void; status: string; value?: string; pending: ProfileCommand | null }>([
    { name: "an error for its command", act: (s) => s.rejectFor("setAbout", "Слишком длинно"), status: "rejected", value: "Слишком длинно", pending: null },
    { name: "an error for another command", act: (s) => s.rejectFor("setAvatar", "x"), status: "pending", pending: "setAbout" },
    { name: "going offline", act: (s) => s.rejectPending("Нет соединения с сервером"), status: "rejected", value: "Нет соединения с сервером", pending: null },
    { name: "signing out", act: (s) => s.rejectPending("Вы вышли из аккаунта"), status: "rejected", value: "Вы вышли из аккаунта", pending: null },
  ])("settles on $name", async ({ act, status, value, pending }) => {
    const saves = new ProfileSaves();
    const result = watch(saves.save(c.setAbout("Обо мне"), online, async () => undefined));
    act(saves);
    await flush();
    expect(result.status).toBe(status);
    if (value !== undefined) expect(result.value).toBe(value);
    expect(saves.pendingType).toBe(pending);
  });

  it("fails with the write's error and frees the slot", async () => {
    const saves = new ProfileSaves();
    await expect(saves.save(c.setAbout("x"), online, () => Promise.reject("Сервер недоступен"))).rejects.toBe("Сервер недоступен");
    expect(saves.pendingType).toBeNull();
  });

  it("ignores a rotation confirmation when no rotation is pending", () => {
    const saves = new ProfileSaves();
    expect(saves.confirm("friendIdRotated")).toBe(false);
    void saves.save(c.setAbout("x"), online, async () => undefined);
    expect(saves.confirm("friendIdRotated")).toBe(false);
    expect(saves.pendingType).toBe("setAbout");
  });

  it("refuses commands that are not profile saves", async () => {
    await expect(new ProfileSaves().save(c.name("x"), online, async () => undefined)).rejects.toMatch(/not a profile command/);
  });
});
