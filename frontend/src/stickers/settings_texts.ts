// The sticker settings' texts and the rules that pick among them.

export const kSettingsTexts = {
  title: "Стикеры",
  collection: "Коллекция",
  manage: "Удалить стикеры",
  crop: "Обрезать",
  done: "Готово",
  removeCollection: "Удалить коллекцию",
  packRemoved: "Стикерпак удалён.",
  share: "Поделиться",
  access: "Настроить доступ",
  accessTitle: "Доступ к паку",
  publish: "Открыть всем друзьям",
  publishHint: "В чатах набор смогут просматривать и другие участники.",
  shareChosen: "Открыть выбранным друзьям",
  unpublish: "Закрыть доступ",
  unpublishHint: "Уже добавленные копии останутся у друзей. Без доступа обновлять их нельзя.",
  chooseFriend: "Выберите хотя бы одного друга.",
  noFriends: "В списке пока нет друзей.",
  publicState: "Доступен всем друзьям.",
  privateState: "Приватный пак.",
  update: "Обновить",
  cannotUpdate: "Оригинал недоступен для обновления.",
  linkLabel: "Ссылка на стикер",
  addLink: "Добавить по ссылке",
  linkHint: "Вставьте прямую ссылку на изображение или GIF (HTTP или HTTPS).",
  checking: "Проверка изображения…",
  linkFailed: "Не удалось загрузить изображение. Проверьте ссылку.",
  duplicate: "Этот стикер уже есть в паке.",
  upload: "Загрузить файлы",
  cropTitle: "Обрезка",
  newPack: "Название нового пака",
  createPack: "Создать пак",
  titleRule: "Введите название пака от 1 до 32 символов.",
  friendPacks: "Паки друзей",
  importPack: "Добавить пак",
  noFriendPacks: "У друзей пока нет публичных паков.",
  packsFailed: "Не удалось загрузить стикерпаки.",
  publicPacks: "Публичные стикерпаки",
  catalog: "Каталог стикеров",
  catalogAdded: "Пак добавлен",
  saveFromMessage: "Сохранить стикер",
  saveToCollection: "Сохранить в коллекцию",
  saved: "Стикер сохранён.",
  packFirst: "Создайте пак, чтобы сохранить в него этот стикер.",
  empty: "В коллекции пока нет стикеров.",
  gear: "Настройки стикеров",
} as const;

export const kPackTitleMax = 32;

export const sharedState = (count: number): string => `Доступен выбранным друзьям (${count}).`;
export const addedText = (count: number): string => `Добавлено стикеров: ${count}`;
export const cropTitle = (n: number, count: number): string => `${kSettingsTexts.cropTitle} · ${n} из ${count}`;
export const friendPackLabel = (title: string, author: string): string => (author === "" ? title : `${title} · ${author}`);

// The state line of an own pack's access.
export function accessState(pack: { public: boolean; sharedWith: readonly string[] }): string {
  if (pack.public) return kSettingsTexts.publicState;
  if (pack.sharedWith.length > 0) return sharedState(pack.sharedWith.length);
  return kSettingsTexts.privateState;
}

// The problem with a new pack's title, "" when it is fine (counted in characters, trimmed).
export function titleProblem(title: string): string {
  const n = [...title.trim()].length;
  return n >= 1 && n <= kPackTitleMax ? "" : kSettingsTexts.titleRule;
}
