// The voice card's and the roster's texts.

export type LinkState = "none" | "connecting" | "connected" | "disconnected" | "failed" | "timedOut";

export interface RosterFacts {
  // Invited into this air (the room's invitation), not yet answered.
  invitedToAir: boolean;
  // Invited into the call or room and not answered yet.
  pending: boolean;
  inCall: boolean;
  // The room of the channel the member is in, when it is not this one.
  otherRoom: string;
  // The member's presence text ("В сети", "Отошёл", …).
  presence: string;
  offline: boolean;
  onAir: boolean;
  // The roster is a room's (members there are "В комнате" while off air).
  roomRoster: boolean;
  link: LinkState;
  muted: boolean;
}

export function rosterStatus(f: RosterFacts): string {
  if (f.invitedToAir) return "Приглашён в эфир";
  if (f.pending) return f.inCall ? "Ожидание ответа" : "Ожидает ответа";
  if (f.otherRoom !== "") return f.presence + " · " + f.otherRoom;
  if (f.offline) return f.presence;
  if (!f.onAir) return f.roomRoster ? "В комнате" : f.presence || "В сети";
  if (f.link === "failed" || f.link === "timedOut") return "Сбой связи";
  if (f.link === "disconnected") return "Связь прервана";
  if (f.link === "connecting") return "Соединение…";
  if (f.muted) return "Микрофон выключен";
  return "В эфире";
}

export interface RosterSortable {
  id: string;
  name: string;
  pending: boolean;
  offline: boolean;
}

const kCollator = new Intl.Collator("ru");

// Pending invitees last, then offline members; the own member first; then by name.
export function sortRoster<T extends RosterSortable>(members: readonly T[], self: string): T[] {
  const rank = (m: T) => (m.pending ? 3 : m.offline ? 2 : m.id === self ? 0 : 1);
  return [...members].sort((a, b) => rank(a) - rank(b) || kCollator.compare(a.name, b.name));
}

export type CardPlace = "call" | "chat" | "roster" | "channel";

export function cardKind(place: CardPlace, name: string): string {
  if (place === "call") return "Звонок · " + name;
  if (place === "chat") return "Эфир · " + name;
  return place === "roster" ? "Эфир" : "Голосовой канал";
}

export interface CardFacts {
  onAir: boolean;
  joining: boolean;
  elsewhere: boolean;
  // A call still ringing with only the own member in it.
  waitingCall: boolean;
  pushToTalk: boolean;
  pressed: boolean;
  keyLabel: string;
  muted: boolean;
}

export function cardTitle(f: CardFacts): string {
  if (f.onAir) {
    if (f.waitingCall) return "Вызываем…";
    if (f.pushToTalk && !f.pressed) return "Удерживайте " + f.keyLabel;
    return f.muted ? "Микрофон выключен" : "Вы в эфире";
  }
  return f.elsewhere ? "В эфире на другом устройстве" : "Вне эфира";
}

// The main button; `short` above the roster.
export function cardAction(f: { onAir: boolean; joining: boolean; elsewhere: boolean; call: boolean }, short: boolean): string {
  if (f.joining) return "Подключение…";
  if (f.onAir) return f.call ? (short ? "Выйти" : "Завершить звонок") : short ? "Выйти" : "Выйти из эфира";
  if (f.elsewhere) return short ? "Перенести" : "Перенести эфир сюда";
  return short ? "Войти" : "Войти в эфир";
}

// The warning line: a moderator's restriction until `until` (already formatted), else the
// microphone's problem, with the note that the user only listens.
export function cardWarning(until: string, inputWarning: string): string {
  if (until !== "") return "Микрофон заглушён до " + until;
  if (inputWarning !== "") return inputWarning + " · Только прослушивание";
  return "";
}

export function muteButtonTitle(f: { muted: boolean; hasMicrophone: boolean; restricted: boolean; canLift: boolean }): string {
  if (f.restricted && f.canLift) return "Снять ограничение микрофона";
  if (f.restricted || !f.hasMicrophone) return "Микрофон недоступен";
  return (f.muted ? "Включить " : "Выключить ") + "микрофон";
}

export function deafenButtonTitle(deaf: boolean): string {
  return (deaf ? "Включить " : "Выключить ") + "звук";
}

export function peerVolumeTitle(name: string, deaf: boolean): string {
  return "Громкость у вас · " + name + " (" + (deaf ? "Звук выключен" : "Звук включён") + ")";
}

export const kVoiceTexts = {
  noPermission: "Нет права вступать в эфир этого канала",
  finishCall: "Сначала завершите текущий звонок",
  directUnavailable: "Экспериментальный звук недоступен. Звонок пройдёт через WebRTC",
  noMicrophone: "Микрофон не найден",
  micLost: "Микрофон отключён",
  playBlocked: "Система заблокировала воспроизведение звука",
  negotiation: "Не удалось согласовать голосовое соединение",
  callUnavailable: "Звонок недоступен",
  callUnavailableText: "Чтобы позвонить, сначала выйдите из эфира.",
  speaking: "Говорит",
  speakingUnavailable: "Индикатор речи недоступен",
  gateTimeout: "Шумоподавление не ответило",
  gateStart: "Ошибка запуска шумоподавления",
  gateFailed: "Сбой шумоподавления",
  outputFailed: "Не удалось выбрать устройство вывода",
  playTwice: "Нажмите кнопку звука дважды, чтобы включить воспроизведение",
} as const;
