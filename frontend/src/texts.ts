// The page's own texts: the connection badge, the sign-in panel's lines and the notices of the
// start-up and the account paths.

import { kNetwork } from "./state/connection";

export const kTexts = {
  connecting: kNetwork.connecting,
  offline: kNetwork.offline,
  online: kNetwork.online,
  local: kNetwork.local,
  noDesktop: "Откройте Mervik в настольном приложении",
  authHeading: "Вход в приложение",
  authHint: "Войдите, чтобы продолжить.",
  connectingStatus: "Подключаемся к Mervik…",
  savingNickname: "Сохраняем ник…",
  offlineStatus: "Нет связи с сервером. Повторяем подключение…",
  pinNeeded: "Для входа в аккаунт введите PIN-код.",
  signInAgain: "Войдите заново, чтобы продолжить.",
  noEntry: "Нет права войти в эту комнату",
  callEnded: "Звонок завершён",
  copyIdFailed: "Не удалось скопировать ID",
} as const;
