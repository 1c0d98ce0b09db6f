import { describe, expect, it } from "vitest";
import {
  cardAction,
  cardKind,
  cardTitle,
  cardWarning,
  deafenButtonTitle,
  muteButtonTitle,
  peerVolumeTitle,
  rosterStatus,
  sortRoster,
  type RosterFacts,
} from "../../../src/voice/texts";
import { transferText } from "../../../src/state/voice_transfer";

const base: RosterFacts = {
  invitedToAir: false,
  pending: false,
  inCall: false,
  otherRoom: "",
  presence: "В сети",
  offline: false,
  onAir: true,
  roomRoster: false,
  link: "connected",
  muted: false,
};

describe("roster statuses", () => {
  const cases: [Partial<RosterFacts>, string][] = [
    [{ invitedToAir: true, pending: true }, "Приглашён в эфир"],
    [{ pending: true, inCall: true }, "Ожидание ответа"],
    [{ pending: true }, "Ожидает ответа"],
    [{ otherRoom: "Кухня", presence: "Отошёл", onAir: false }, "Отошёл · Кухня"],
    [{ offline: true, presence: "Был в сети вчера", link: "failed" }, "Был в сети вчера"],
    [{ onAir: false }, "В сети"],
    [{ onAir: false, presence: "" }, "В сети"],
    [{ onAir: false, roomRoster: true }, "В комнате"],
    [{ link: "timedOut", muted: true }, "Сбой связи"],
    [{ link: "failed" }, "Сбой связи"],
    [{ link: "disconnected" }, "Связь прервана"],
    [{ link: "connecting", muted: true }, "Соединение…"],
    [{ muted: true }, "Микрофон выключен"],
    [{}, "В эфире"],
  ];
  it.each(cases)("%j → %s", (facts, want) => {
    expect(rosterStatus({ ...base, ...facts })).toBe(want);
  });

  it("sorts the own member first, then by name, offline and pending last", () => {
    const m = (id: string, name: string, offline = false, pending = false) => ({ id, name, offline, pending });
    const sorted = sortRoster([m("p", "Аня", false, true), m("o", "Борис", true), m("c", "Яна"), m("me", "Юра"), m("b", "ёж"), m("a", "Вера")], "me");
    expect(sorted.map((x) => x.id)).toEqual(["me", "a", "b", "c", "o", "p"]);
  });
});

describe("voice card texts", () => {
  it("names the air", () => {
    expect([cardKind("call", "Аня"), cardKind("chat", "Кухня"), cardKind("roster", "x"), cardKind("channel", "x")]).toEqual([
      "Звонок · Аня",
      "Эфир · Кухня",
      "Эфир",
      "Голосовой канал",
    ]);
  });

  const title = { onAir: true, joining: false, elsewhere: false, waitingCall: false, pushToTalk: false, pressed: false, keyLabel: "F8", muted: false };
  it.each([
    [{ waitingCall: true }, "Вызываем…"],
    [{ pushToTalk: true }, "Удерживайте F8"],
    [{ pushToTalk: true, pressed: true }, "Вы в эфире"],
    [{ muted: true }, "Микрофон выключен"],
    [{}, "Вы в эфире"],
    [{ onAir: false, elsewhere: true }, "В эфире на другом устройстве"],
    [{ onAir: false }, "Вне эфира"],
  ] as const)("title %j → %s", (facts, want) => {
    expect(cardTitle({ ...title, ...facts })).toBe(want);
  });

  it.each([
    [{ joining: true, onAir: true }, "Подключение…", "Подключение…"],
    [{ onAir: true, call: true }, "Завершить звонок", "Выйти"],
    [{ onAir: true }, "Выйти из эфира", "Выйти"],
    [{ elsewhere: true }, "Перенести эфир сюда", "Перенести"],
    [{}, "Войти в эфир", "Войти"],
  ] as const)("action %j → %s / %s", (facts, long, short) => {
    const f = { onAir: false, joining: false, elsewhere: false, call: false, ...facts };
    expect([cardAction(f, false), cardAction(f, true)]).toEqual([long, short]);
  });

  it("writes the warning and button titles", () => {
    expect(cardWarning("05.01 14:00", "Микрофон не найден")).toBe("Микрофон заглушён до 05.01 14:00");
    expect(cardWarning("", "Микрофон не найден")).toBe("Микрофон не найден · Только прослушивание");
    expect(cardWarning("", "")).toBe("");
    const mic = { muted: false, hasMicrophone: true, restricted: false, canLift: false };
    expect(muteButtonTitle(mic)).toBe("Выключить микрофон");
    expect(muteButtonTitle({ ...mic, muted: true })).toBe("Включить микрофон");
    expect(muteButtonTitle({ ...mic, hasMicrophone: false })).toBe("Микрофон недоступен");
    expect(muteButtonTitle({ ...mic, restricted: true })).toBe("Микрофон недоступен");
    expect(muteButtonTitle({ ...mic, restricted: true, canLift: true })).toBe("Снять ограничение микрофона");
    expect([deafenButtonTitle(false), deafenButtonTitle(true)]).toEqual(["Выключить звук", "Включить звук"]);
    expect(peerVolumeTitle("Аня", false)).toBe("Громкость у вас · Аня (Звук включён)");
  });
});

describe("the take-over question", () => {
  it("names where the user lands", () => {
    expect(transferText("Клуб", "Клуб · Кино")).toBe("Эфир «Клуб» на другом устройстве закроется. Вы подключитесь к «Клуб · Кино» здесь.");
    expect(transferText("Аня")).toBe("Эфир «Аня» на другом устройстве закроется. Вы подключитесь к новому звонку здесь.");
  });
});
