// The profile description: Markdown without raw HTML, links only to absolute HTTP(S) addresses,
// and pictures turned into links so that a description never loads anything by itself.

import MarkdownIt from "markdown-it";

export const kAboutLimit = 4000;
export const kAboutTooLong = "Введите не более 4000 символов";
export const kAboutEmptyPreview = "Здесь появится ваш текст.";
export const kAboutNothingSaved = "Описание пока не добавлено.";
export const kAboutNeedsServer = "Для описания профиля требуется обновление сервера.";
export const kImageLinkLabel = "Открыть изображение";

export function aboutCounter(text: string): string {
  return `${[...text].length} / ${kAboutLimit}`;
}

export function aboutTooLong(text: string): boolean {
  return [...text].length > kAboutLimit;
}

function webAddress(href: string): boolean {
  try {
    const url = new URL(href);
    return (url.protocol === "https:" || url.protocol === "http:") && /^https?:\/\//i.test(href);
  } catch {
    return false;
  }
}

const md = new MarkdownIt({ html: false, linkify: false, typographer: false });
md.validateLink = webAddress;
md.renderer.rules.image = (tokens, idx) => {
  const token = tokens[idx]!;
  const src = token.attrGet("src") ?? "";
  const label = token.content.trim() !== "" ? token.content : kImageLinkLabel;
  return `<a href="${md.utils.escapeHtml(src)}" rel="noopener noreferrer">${md.utils.escapeHtml(label)}</a>`;
};

// The description's HTML for the preview and the profile card.
export function renderAbout(text: string): string {
  return md.render(text);
}
