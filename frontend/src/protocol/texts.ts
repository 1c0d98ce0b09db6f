// User-facing texts of the chat protocol, verbatim as the page shows them.

export { kOfflineText } from "../commands";

export const kTexts = {
  notConfirmed: "Сервер не подтвердил отправку",
  sendFailed: "Не удалось отправить сообщение",
  notSent: "Не отправлено",
  noReply: "Сервер не ответил",
  signedOut: "Вы вышли из аккаунта",
  profileNeedsConnection: "Для сохранения профиля подключитесь к серверу",
  avatarsNeedUpdate: "Для аватарок требуется обновление сервера Mervik",
  // Shown when a second profile save is asked for while one is still waiting for its answer.
  profileBusy: "Профиль ещё сохраняется",
  emptyFriendProfile: "Друг пока ничего не написал о себе.",
  friendProfileFailed: "Не удалось загрузить описание.",
  roleSaved: "Роль сохранена.",
  roleDeleted: "Роль удалена.",
  roomRoleSaved: "Права комнаты сохранены.",
  callInviteSent: "Звоним другу…",
  roomInviteSent: "Приглашение в комнату отправлено",
  voiceInviteSent: "Приглашение в эфир отправлено",
  voiceMutedTitle: "Микрофон заглушён",
  voiceUnmutedTitle: "Ограничение микрофона снято",
  chatMutedTitle: "Отправка сообщений запрещена",
  chatUnmutedTitle: "Запрет на отправку сообщений снят",
} as const;
