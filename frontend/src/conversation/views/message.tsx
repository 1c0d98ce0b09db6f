// One message of the history: header (name, time, edited mark, receipt), forwarded mark, quote,
// body (sticker, emoji-only or linked text with its preview; poll and attachment cards are
// drawn by their own modules into their mount points), reaction bar, selection box and avatar.
// A message that continues its author's group has no avatar or header: its time sits in the
// avatar's column (shown on hover and focus) and its marks follow its content.

import { memo } from "preact/compat";
import { useEffect, useRef, useState } from "preact/hooks";
import type { ViewSetting } from "../chat_context";
import { emojiScale } from "../emoji";
import { linkRuns } from "../links";
import {
  attachmentId,
  forwardedText,
  fullTime,
  isPreviewImage,
  isStickerLink,
  kMaxIconBase64,
  kReceiptLabels,
  mediaRelayUrl,
  quoteExcerpt,
  reactionBar,
  receiptIcon,
  receiptStage,
  shortTime,
  stickerPreviewUrl,
  attachmentPreviewUrl,
} from "../message_parts";
import { displayedText } from "../signin_notice";
import type { ConversationViewHost } from "./view_host";
import { PollCard } from "../../polls/card";
import type { MenuImage } from "../history_ui";
import type { Message, Preview, Quote } from "../../protocol/records";
import { Avatar } from "../../views/avatar";
import { AttachmentCard } from "../../attachments/card";

// What a message element needs besides the message; the callbacks belong to the history view.
export interface MessageProps {
  page: ConversationViewHost;
  message: Message;
  setting: ViewSetting;
  // The older file message before the loaded pages.
  olderFile: boolean;
  selected: boolean;
  // Continues the previous message's group (same author, a few minutes later): no avatar or
  // header of its own; its time shows beside it on hover and focus.
  grouped: boolean;
  // The room and media session the images load with.
  room: string;
  session: string;
  // Counter of "play" bursts for this bar.
  played: number;
  hasMenu: boolean;
  // A thumbnail for an image or sticker quote ("" for none).
  quoteThumb: string;
  // `image`: opened by a right click on an attachment's picture that can be saved.
  onMenu: (message: Message, x: number, y: number, image?: MenuImage) => void;
  onQuote: (messageId: string) => void;
  onToggle: (messageId: string) => void;
  onReact: (message: Message, emoji: string) => void;
  onReactionsSeen: (messageId: string, retry: boolean) => void;
  onLoaded: () => void;
}

export const MessageItem = memo(function MessageView(p: MessageProps) {
  const m = p.message;
  const ref = useRef<HTMLElement>(null);
  const classes = ["message"];
  if (m.mine) classes.push("mine");
  if (p.selected) classes.push("selected");
  if (p.olderFile) classes.push("older-file");
  if (p.grouped) classes.push("grouped");
  const openMenuAtElement = () => {
    const rect = ref.current?.getBoundingClientRect();
    p.onMenu(m, rect ? rect.left + 24 : 0, rect ? rect.top + 24 : 0);
  };
  const file = attachmentId(m);
  return (
    <article
      ref={ref}
      class={classes.join(" ")}
      data-id={m.id}
      data-attachment={file !== "" ? file : undefined}
      // The history is one stop for Tab; the arrows walk its messages (history_keys).
      tabIndex={-1}
      aria-label={messageLabel(m, p.setting)}
      onContextMenu={(e) => {
        if (!p.hasMenu) return;
        e.preventDefault();
        p.onMenu(m, e.clientX, e.clientY);
      }}
      onKeyDown={(e) => {
        if (e.target !== ref.current || !p.hasMenu) return;
        if (e.key === "ContextMenu" || (e.key === "F10" && e.shiftKey) || e.key === "Enter" || e.key === " ") {
          e.preventDefault();
          openMenuAtElement();
        }
      }}
    >
      {p.grouped ? (
        <MessageTime time={m.time} extra="gutter-time" />
      ) : (
        <Avatar page={p.page} name={m.name} avatarKey={p.page.state.avatars.value.get(m.friendId) ?? ""} size={36} />
      )}
      <div class="message-main">
        {/* Read out with the message, since a grouped one shows no name. */}
        {p.grouped && <span class="visually-hidden grouped-author">{m.name}</span>}
        {!p.grouped && (
          <header class="message-head">
            <span class="message-author">{m.name}</span>
            <MessageTime time={m.time} />
            <Marks message={m} setting={p.setting} />
          </header>
        )}
        {m.forwardedFrom !== undefined && <p class="forwarded-mark">{forwardedText(m.forwardedFrom)}</p>}
        {m.replyTo !== "" && <QuoteButton quote={m.quote} thumb={p.quoteThumb} onClick={() => p.onQuote(m.replyTo)} />}
        <Body {...p} />
        {p.setting.reactions && !p.olderFile && (
          <ReactionBar message={m} direct={p.setting.direct} canReact={p.setting.canReact} played={p.played} onReact={p.onReact} onSeen={p.onReactionsSeen} />
        )}
      </div>
      {p.grouped && hasMarks(m, p.setting) && (
        <span class="message-meta">
          <Marks message={m} setting={p.setting} />
        </span>
      )}
      {p.setting.selection && !p.olderFile && (
        <input
          type="checkbox"
          class="select-box"
          aria-label="Выделить сообщение"
          // The menu's "Выделить" does this from the keyboard, so the box is no Tab stop.
          tabIndex={-1}
          checked={p.selected}
          onClick={(e) => e.stopPropagation()}
          onChange={() => p.onToggle(m.id)}
        />
      )}
    </article>
  );
});

// What a screen reader says of a message before its content: author, time and state.
export function messageLabel(message: Message, setting: ViewSetting): string {
  const parts = [message.name, fullTime(message.time)];
  if (message.revision > 0) parts.push("изменено");
  if (message.forwardedFrom !== undefined) parts.push("переслано");
  if (message.mine && setting.receipts) parts.push(kReceiptLabels[receiptStage(message.receipt)]);
  return parts.filter((p) => p !== "").join(", ");
}

function MessageTime({ time, extra }: { time: string; extra?: string }) {
  return (
    <time class={extra ? `message-time ${extra}` : "message-time"} dateTime={time} title={fullTime(time)}>
      {shortTime(time)}
    </time>
  );
}

// Whether a message shows any mark: an edited one, or an own one on a server with receipts.
function hasMarks(message: Message, setting: ViewSetting): boolean {
  return message.revision > 0 || (message.mine && setting.receipts);
}

// The edited mark and, for own messages on servers with receipts, the receipt icon.
function Marks({ message, setting }: { message: Message; setting: ViewSetting }) {
  const stage = receiptStage(message.receipt);
  return (
    <>
      {message.revision > 0 && (
        <span class="edited-mark" title="Сообщение отредактировано" aria-label="Сообщение отредактировано">
          ✎
        </span>
      )}
      {message.mine && setting.receipts && (
        <img
          class={setting.desktop ? "receipt muted" : "receipt"}
          src={receiptIcon(stage)}
          width={16}
          height={16}
          alt={kReceiptLabels[stage]}
          title={kReceiptLabels[stage]}
          data-stage={stage}
        />
      )}
    </>
  );
}

const kQuoteIcons: Record<string, string> = { image: "🖼", sticker: "🙂", voice: "🎤", document: "📄", videoNote: "⏺", poll: "📊" };

// A quote inside the history: a button that brings the source message into view.
export function QuoteButton({ quote, thumb = "", onClick }: { quote: Quote | null; thumb?: string; onClick?: () => void }) {
  const kind = quote?.kind ?? "";
  const [thumbFailed, setThumbFailed] = useState("");
  const content = (
    <>
      {thumb !== "" && thumb !== thumbFailed ? (
        <img class="quote-thumb" src={thumb} alt="" width={32} height={32} onError={() => setThumbFailed(thumb)} />
      ) : kQuoteIcons[kind] !== undefined && (
        <span class="quote-icon" aria-hidden="true">
          {kQuoteIcons[kind]}
        </span>
      )}
      <span class="quote-text">
        {quote && quote.name !== "" && <span class="quote-author">{quote.name}</span>}
        <span class="quote-excerpt">{quoteExcerpt(quote)}</span>
      </span>
    </>
  );
  if (!onClick) return <div class={quote ? "quote" : "quote missing"}>{content}</div>;
  return (
    <button
      type="button"
      class={quote ? "quote" : "quote missing"}
      onClick={(e) => {
        e.stopPropagation();
        onClick();
      }}
    >
      {content}
    </button>
  );
}

function Body(p: MessageProps) {
  const m = p.message;
  if (m.poll !== null)
    return (
      <div class="poll-mount" data-message={m.id}>
        {p.page.polls && <PollCard page={p.page} polls={p.page.polls} chat={p.page.state.chat.value} message={m} poll={m.poll} writable={p.page.polls.writable()} />}
      </div>
    );
  if (m.attachment !== null)
    return (
      <div class="attachment-mount" data-message={m.id}>
        {p.page.attachments && <AttachmentCard attachments={p.page.attachments} file={m.attachment} onImageMenu={(image, x, y) => p.onMenu(m, x, y, image)} />}
      </div>
    );
  if (m.stickerId !== "") return <UploadedSticker {...p} />;
  if (m.sticker && isStickerLink(m.text)) return <LinkSticker {...p} />;
  return <TextContent {...p} />;
}

function UploadedSticker(p: MessageProps) {
  const [state, setState] = useState<"loading" | "ready" | "failed">("loading");
  const m = p.message;
  if (state === "failed") return <p class="sticker-failed">Стикер недоступен.</p>;
  return (
    <div class={state === "loading" ? "sticker skeleton" : "sticker"}>
      <img
        src={stickerPreviewUrl(m.stickerId, p.session, p.room, m.id)}
        alt="Стикер"
        onLoad={() => {
          setState("ready");
          p.onLoaded();
        }}
        onError={() => setState("failed")}
      />
    </div>
  );
}

// An external link: a plain click and a middle click open it in the system browser; the page
// itself never navigates and no browser tab opens.
function externalLink(href: string, open: (href: string) => void) {
  const follow = (e: MouseEvent) => {
    e.preventDefault();
    e.stopPropagation();
    open(href);
  };
  return {
    href,
    onClick: follow,
    onAuxClick: (e: MouseEvent) => {
      if (e.button === 1) follow(e);
    },
  };
}

function LinkSticker(p: MessageProps) {
  const [failed, setFailed] = useState(false);
  const m = p.message;
  if (failed) return <TextContent {...p} />;
  return (
    <a class="sticker link-sticker" {...externalLink(m.text, (href) => p.page.runtime.openURL(href))}>
      <img src={mediaRelayUrl(p.session, m.text)} alt="Открыть стикер" onLoad={p.onLoaded} onError={() => setFailed(true)} />
    </a>
  );
}

function TextContent(p: MessageProps) {
  const m = p.message;
  const text = displayedText(m);
  const scale = emojiScale(text);
  const runs = linkRuns(text);
  const firstLink = runs.findIndex((r) => r.href !== undefined);
  const preview = m.preview;
  const open = (href: string) => p.page.runtime.openURL(href);
  const paragraph = (
    <p class={scale > 1 ? "message-text emoji-only" : "message-text"} style={scale > 1 ? `font-size:${scale}em` : undefined}>
      {runs.map((run, i) =>
        run.href === undefined ? (
          run.text
        ) : (
          <a key={i} class="message-link" {...externalLink(run.href, open)}>
            {run.text}
            {i === firstLink && preview && preview.site === "" && preview.title !== "" && <span class="link-title"> {preview.title}</span>}
          </a>
        ),
      )}
    </p>
  );
  // The text alone, or the text with its link's preview card under it.
  if (firstLink < 0 || !preview) return paragraph;
  return (
    <div class="message-body">
      {paragraph}
      <PreviewCard preview={preview} href={runs[firstLink]!.href!} session={p.session} onOpen={open} onLoaded={p.onLoaded} />
    </div>
  );
}

function PreviewCard({ preview, href, session, onOpen, onLoaded }: { preview: Preview; href: string; session: string; onOpen: (href: string) => void; onLoaded: () => void }) {
  const [imageFailed, setImageFailed] = useState(false);
  const [iconFailed, setIconFailed] = useState(false);
  const showImage = preview.image !== "" && !imageFailed && isPreviewImage(preview.image);
  const icon = preview.icon !== "" && preview.icon.length <= kMaxIconBase64 && !iconFailed;
  if (preview.site === "" && !showImage) return null;
  return (
    <div class="link-preview">
      {preview.site !== "" && (
        <a class="site-card" {...externalLink(href, onOpen)}>
          <span class="site-icon" aria-hidden="true">
            {icon ? <img src={`data:image/png;base64,${preview.icon}`} alt="" onError={() => setIconFailed(true)} /> : [...preview.site][0]?.toUpperCase()}
          </span>
          <span class="site-name">{preview.site}</span>
          <span class="open-mark" aria-hidden="true">
            ↗
          </span>
          {preview.title !== "" && <span class="site-title">{preview.title}</span>}
        </a>
      )}
      {showImage && (
        <div class="preview-media">
          <img src={mediaRelayUrl(session, preview.image)} alt="" onLoad={onLoaded} onError={() => setImageFailed(true)} />
          {preview.video !== "" && (
            <span class="play-mark" aria-hidden="true">
              ▶
            </span>
          )}
        </div>
      )}
    </div>
  );
}

// Unseen reaction bars the browser last reported inside the view; the history tries them again
// on scrolling and focus instead of measuring every bar.
export const barsInView = new Set<HTMLElement>();

function ReactionBar({
  message,
  direct,
  canReact,
  played,
  onReact,
  onSeen,
}: {
  message: Message;
  direct: boolean;
  canReact: boolean;
  played: number;
  onReact: (message: Message, emoji: string) => void;
  onSeen: (messageId: string, retry: boolean) => void;
}) {
  const ref = useRef<HTMLDivElement>(null);
  const [burst, setBurst] = useState(false);
  const reactions = message.reactions;
  const entries = reactions ? reactionBar(reactions.counts) : [];
  const unseen = reactions?.unseen === true;
  useEffect(() => {
    if (!unseen) return;
    const el = ref.current;
    // Without an observer the history's own checks (after drawing, scrolling, focus) find it.
    if (!el || typeof IntersectionObserver === "undefined") return;
    const observer = new IntersectionObserver((items) => {
      const seen = items.some((i) => i.isIntersecting);
      if (seen) barsInView.add(el);
      else barsInView.delete(el);
      if (seen) onSeen(message.id, true);
    });
    observer.observe(el);
    return () => {
      observer.disconnect();
      barsInView.delete(el);
    };
  }, [unseen, message.id]);
  useEffect(() => {
    if (played === 0 || !barVisible(ref.current)) return;
    setBurst(true);
    const timer = setTimeout(() => setBurst(false), 700);
    return () => clearTimeout(timer);
  }, [played]);
  const unseenMark = unseen ? "1" : undefined;
  // Most messages have no reactions: no element for them, unless it is watched for being seen.
  if (entries.length === 0 && !unseen) return null;
  if (entries.length === 0) return <div ref={ref} class="reaction-bar empty" data-message={message.id} data-unseen={unseenMark} />;
  return (
    <div ref={ref} class={burst ? "reaction-bar burst" : "reaction-bar"} data-message={message.id} data-unseen={unseenMark}>
      {entries.map((r) => (
        <button
          key={r.emoji}
          type="button"
          class={reactions?.mine === r.emoji ? "reaction mine" : "reaction"}
          aria-pressed={reactions?.mine === r.emoji}
          disabled={!canReact}
          onClick={(e) => {
            e.stopPropagation();
            onReact(message, r.emoji);
          }}
        >
          <span class="reaction-emoji">{r.emoji}</span>
          {!direct && <span class="reaction-count">{r.count}</span>}
        </button>
      ))}
    </div>
  );
}

// The thumbnail of an image quote (the source's local copy) or a sticker quote (the sticker),
// when the list holds the source message.
export function quoteThumb(quote: Quote | null, source: Message | undefined, session: string, room: string): string {
  if (!quote || !source) return "";
  if (quote.kind === "image") {
    const id = attachmentId(source);
    return id === "" ? "" : attachmentPreviewUrl(id, session);
  }
  if (quote.kind === "sticker") {
    if (source.stickerId !== "") return stickerPreviewUrl(source.stickerId, session, room, source.id);
    if (isStickerLink(source.text)) return mediaRelayUrl(session, source.text);
  }
  return "";
}

// Whether the bar lies in the visible part of its history (without a layout: yes).
function barVisible(bar: HTMLElement | null): boolean {
  const history = bar?.closest<HTMLElement>(".history");
  if (!bar || !history) return false;
  const box = history.getBoundingClientRect();
  if (box.height === 0) return true;
  const r = bar.getBoundingClientRect();
  return r.bottom > box.top && r.top < box.bottom;
}
