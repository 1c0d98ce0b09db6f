// The open chat's behaviour: the chat events applied to the conversation state, older pages
// asked for (live and local), the reading rule, the unread counts of incoming messages, and the
// actions of the message menu and the selection bar (reactions, replies, editing, deletion).

import { batch, effect } from "@preact/signals";
import type { Json } from "../protocol/decode";
import * as cmd from "../protocol/commands";
import type { EventOf, Protocol } from "../protocol/protocol";
import type { DirectChat, Message } from "../protocol/records";
import { kTexts as kProtocolTexts } from "../protocol/texts";
import type { ConversationHost } from "./host";
import { kHistoryRequestMs } from "./state";
import { sameData } from "../state/lists";
import { chatKind, deleteSetting, editSetting, findChannel, viewSetting, type ChatSource, type ViewSetting } from "./chat_context";
import { copyText, kCopyFailed } from "./copy";
import { inDisplayOrder, runDeletion, type DeleteOutcome } from "./deletion";
import { editSaveError, kEditUnavailable } from "./edit_window";
import { attachmentId } from "./message_parts";
import { countsAsUnread, readingDecision } from "./reading";

export const kFileGone = "Сообщение с файлом больше не хранится в истории чата";

// What the controller asks of its host beyond the page (replaced in tests).
export interface Surroundings {
  // The page is visible and focused.
  attentive(): boolean;
  now(): number;
}

const kBrowser: Surroundings = {
  attentive: () => document.visibilityState === "visible" && document.hasFocus(),
  now: () => Date.now(),
};

export class ConversationController {
  private historyTimer: ReturnType<typeof setTimeout> | null = null;
  // The "read" last sent (connection, chat and message id), so one reading is not repeated.
  private lastRead = "";
  private deleting = false;
  // Reaction bars whose "viewReactions" failed, retried on the next scroll or focus.
  private readonly failedViews = new Set<string>();
  private detach: (() => void)[] = [];

  constructor(
    private readonly host: ConversationHost,
    private readonly around: Surroundings = kBrowser,
  ) {}

  // Subscribes to the protocol's events and the page's attention changes.
  attach(protocol: Protocol): void {
    this.host.hooks.endHistoryRequest = () => this.endHistoryRequest();
    this.detach.push(
      protocol.subscribe({
        history: (e, local) => this.onHistory(e, local),
        historyPage: (e) => {
          if (this.host.conversation.applyHistoryPage(e, this.host.state.chat.value)) this.clearHistoryTimer();
        },
        message: (e) => this.onMessage(e),
        messageEdited: (e) => {
          this.updateDirect(e.directChat);
          this.host.conversation.applyEdited(e, this.host.state.chat.value);
        },
        messageDeleted: (e) => this.onDeleted(e),
        messagePreview: (e) => void this.host.conversation.applyPreview(e, this.host.state.chat.value),
        messageReceipt: (e) => void this.host.conversation.applyReceipt(e, this.host.state.chat.value),
        reactionsUpdated: (e) => void this.host.conversation.applyReactions(e, this.host.state.chat.value),
        pollUpdated: (e) => void this.host.conversation.applyPoll(e, this.host.state.chat.value),
        unread: (e) => this.setUnread(e.room, e.unread),
        // The backend's idle presence decides the own away flag (later "state" events do not
        // override it), and coming back sends the readings the backend held back meanwhile.
        desktopPresence: (e, local) => {
          if (local) return;
          this.host.state.setDesktopPresence(e.away, e.lastSeenAt);
          if (!e.away) this.checkReading();
        },
      }),
    );
    if (typeof window !== "undefined") {
      const check = () => this.checkReading();
      window.addEventListener("focus", check);
      document.addEventListener("visibilitychange", check);
      this.detach.push(() => {
        window.removeEventListener("focus", check);
        document.removeEventListener("visibilitychange", check);
      });
    }
    // A dialog that closes may reveal the end of the chat.
    let dialogs = this.host.modals.peek().length;
    this.detach.push(
      effect(() => {
        const open = this.host.modals.value.length + (this.host.dialog.value ? 1 : 0);
        if (open < dialogs) queueMicrotask(() => this.checkReading());
        dialogs = open;
      }),
    );
  }

  dispose(): void {
    this.clearHistoryTimer();
    for (const d of this.detach) d();
    this.detach = [];
  }

  // The chat source of the rules in chat_context.ts.
  source(): ChatSource {
    const s = this.host.state;
    return {
      chat: s.chat.value,
      online: s.online.value,
      flags: s.flags.value,
      channels: s.channels.value,
      directChats: s.directChats.value,
      callId: s.call.value?.id ?? "",
    };
  }

  setting(): ViewSetting {
    return viewSetting(this.source(), this.host.can("desktop"), this.around.now());
  }

  // The open chat changed: its list goes (the notification's reveal request stays).
  chatChanged(): void {
    this.clearHistoryTimer();
    this.host.conversation.changeChat();
    this.lastRead = "";
    this.failedViews.clear();
  }

  // The live connection is back after local reading: the local cursor and request end.
  leftLocal(): void {
    this.endHistoryRequest();
    this.host.conversation.before.value = "";
  }

  // Asks for the page before the cursor when the view is near its top: live with
  // "olderHistory", offline from the local history. Returns whether a request started.
  requestOlder(): boolean {
    const host = this.host;
    const conv = host.conversation;
    const local = host.state.localSession.value;
    const online = host.state.online.value;
    if (!online && local === "") return false;
    const chat = conv.chat.value;
    const cursor = conv.beginOlder();
    if (cursor === null) return false;
    this.clearHistoryTimer();
    this.historyTimer = setTimeout(() => {
      this.historyTimer = null;
      if (conv.pendingHistory.value === cursor) conv.endHistoryRequest();
    }, kHistoryRequestMs);
    if (online) {
      const sending = host.protocol?.send(cmd.olderHistory(chat, cursor)) ?? Promise.reject(new Error("no protocol"));
      sending.catch((err: unknown) => {
        if (conv.pendingHistory.value === cursor) this.endHistoryRequest();
        host.report(err);
      });
    } else {
      void this.localPage(local, chat, cursor);
    }
    return true;
  }

  // The reading rule: "read" for the newest message when every condition holds; the unread mark
  // dropped locally when only the server's count is missing.
  checkReading(): void {
    const host = this.host;
    const state = host.state;
    const conv = host.conversation;
    const chat = state.chat.value;
    if (chat === "" || conv.chat.value !== chat) return;
    const newest = conv.messages.value.at(-1)?.id ?? "";
    const found = findChannel(state.channels.value, chat);
    const serverTracked = chatKind(this.source()) === "direct" || (found !== null && (found.room ?? found.channel).unread !== undefined);
    const decision = readingDecision({
      online: state.online.value,
      keepMessagesUnread: state.privacy.value.keepMessagesUnread === true,
      away: state.away.value,
      unread: state.unread.value.get(chat) ?? 0,
      attentive: this.attentive(),
      atEnd: conv.atEnd.value,
      keepingNotificationPosition: conv.keepPosition.value,
      serverTracked,
      newestId: newest,
    });
    if (decision === "drop") state.dropUnread(chat);
    if (decision !== "read") return;
    // Per connection: a new connection may send the same reading again.
    const key = `${host.session?.id ?? ""}\n${chat}\n${newest}`;
    if (key === this.lastRead) return;
    this.lastRead = key;
    host.protocol?.send(cmd.read(chat, newest)).catch(() => {
      if (this.lastRead === key) this.lastRead = "";
    });
  }

  // The user scrolled: the at-end flag, the end of a notification position, the reading rule.
  scrolled(atEnd: boolean): void {
    const conv = this.host.conversation;
    batch(() => {
      conv.atEnd.value = atEnd;
      if (atEnd) conv.keepPosition.value = false;
    });
    this.checkReading();
  }

  // A reaction chosen in the menu or the bar; the current one removes it.
  react(message: Message, emoji: string): void {
    this.host.send(cmd.setReaction(this.host.state.chat.value, message.id, emoji, message.reactions?.mine ?? ""));
  }

  // An unseen reaction bar became visible: "viewReactions" once. After a failed send the bar is
  // unseen again and is tried on the next scroll or focus (`retry`), not on every drawing.
  viewReactions(messageId: string, retry = true): void {
    const host = this.host;
    const state = host.state;
    if (!state.online.value || state.away.value || !this.visible()) return;
    const message = host.conversation.find(messageId);
    if (!message?.reactions?.unseen) return;
    if (this.failedViews.has(messageId) && !retry) return;
    this.failedViews.delete(messageId);
    host.conversation.markSeen(messageId);
    const chat = state.chat.value;
    const sending = host.protocol?.send(cmd.viewReactions(chat, messageId)) ?? Promise.reject(new Error("no protocol"));
    sending.catch(() => {
      if (host.state.chat.value !== chat) return;
      this.failedViews.add(messageId);
      host.conversation.markUnseen(messageId);
    });
  }

  // "Ответить": the reply draft for the message of the open chat.
  reply(messageId: string): void {
    this.host.conversation.replyDraft.value = { messageId, chat: this.host.state.chat.value };
  }

  // Saves an edit: the checks again, then "editChatMessage" and its reply. Resolves with the
  // error to show in the dialog ("" when saved).
  async saveEdit(messageId: string, text: string): Promise<string> {
    const host = this.host;
    const message = host.conversation.find(messageId);
    if (!message) return kEditUnavailable;
    const refusal = editSaveError(message, text, editSetting(this.source(), this.around.now()), this.around.now());
    if (refusal !== null) return refusal;
    if (!host.protocol) return kProtocolTexts.noReply;
    const outcome = await host.protocol.editMessage(host.state.chat.value, message.id, text, message.revision);
    return outcome.ok ? "" : outcome.error;
  }

  // Deletes the chosen messages one command at a time in display order, stopping when the chat
  // or the connection changes. One run at a time.
  async deleteMessages(ids: ReadonlySet<string>, selfOnly: boolean): Promise<DeleteOutcome> {
    if (this.deleting) return { sent: 0, stopped: true, error: "" };
    this.deleting = true;
    const host = this.host;
    const chat = host.state.chat.value;
    const session = host.session?.id ?? "";
    const order = inDisplayOrder(host.conversation.messages.value, ids);
    try {
      const outcome = await runDeletion(order, {
        room: chat,
        selfOnly,
        message: (id) => host.conversation.find(id),
        setting: () => deleteSetting(this.source()),
        current: () => host.state.chat.value === chat && host.state.online.value && (host.session?.id ?? "") === session,
        send: (command) => host.protocol?.send(command) ?? Promise.reject(new Error("no protocol")),
      });
      if (outcome.error !== "") host.report(outcome.error);
      return outcome;
    } finally {
      this.deleting = false;
    }
  }

  // "Копировать": the selected messages as text; the selection clears if it did not change.
  async copySelection(): Promise<void> {
    const conv = this.host.conversation;
    const selected = conv.selected.value;
    const ok = await this.host.copy(copyText(conv.messages.value, selected), kCopyFailed);
    if (ok && conv.selected.value === selected) conv.clearSelection();
  }

  private attentive(): boolean {
    return this.around.attentive() && this.host.modals.value.length === 0 && this.host.dialog.value === null;
  }

  private visible(): boolean {
    return typeof document === "undefined" || document.visibilityState === "visible";
  }

  private onHistory(e: EventOf<"history">, local: boolean): void {
    const host = this.host;
    const chat = host.state.chat.value;
    if (host.conversation.chat.value !== "" && host.conversation.chat.value !== e.room && e.room === chat) this.chatChanged();
    const unread = host.state.unread.value.get(e.room) ?? 0;
    if (!host.conversation.applyHistory(e, local, chat, unread)) return;
    this.clearHistoryTimer();
    if (e.attachmentId !== "") {
      const conv = host.conversation;
      const holder = [conv.olderFile.value, ...conv.messages.value].find((m) => m !== null && attachmentId(m) === e.attachmentId);
      if (!holder || !conv.revealMessage(holder.id)) host.notice.show(kFileGone);
    }
    queueMicrotask(() => this.checkReading());
  }

  private onMessage(e: EventOf<"message">): void {
    const host = this.host;
    const state = host.state;
    const conv = host.conversation;
    this.updateDirect(e.directChat);
    if (e.unread !== undefined) this.setUnread(e.room, e.unread);
    else if (!e.mine) {
      const readingAtEnd = state.chat.value === e.room && this.attentive() && conv.atEnd.value && !conv.keepPosition.value;
      if (countsAsUnread({ keepMessagesUnread: state.privacy.value.keepMessagesUnread === true, readingAtEnd, away: state.away.value })) {
        this.setUnread(e.room, (state.unread.value.get(e.room) ?? 0) + 1);
      }
    }
    if (conv.applyMessage(e, state.chat.value)) queueMicrotask(() => this.checkReading());
  }

  private onDeleted(e: EventOf<"messageDeleted">): void {
    this.updateDirect(e.directChat);
    if (e.unread !== undefined) this.setUnread(e.room, e.unread);
    this.host.conversation.applyDeleted(e, this.host.state.chat.value);
  }

  private setUnread(room: string, count: number): void {
    const state = this.host.state;
    const current = state.unread.value.get(room) ?? 0;
    if (current === count) return;
    const next = new Map(state.unread.value);
    if (count > 0) next.set(room, count);
    else next.delete(room);
    state.unread.value = next;
  }

  // An event's direct chat record replaces the listed one (or joins the list); one that holds
  // the same data (an edit, a repeated event) leaves the list as it is, so nothing is drawn again.
  private updateDirect(record: DirectChat | null): void {
    if (!record) return;
    const state = this.host.state;
    const list = state.directChats.value;
    const index = list.findIndex((d) => d.id === record.id);
    if (index >= 0 && sameData(list[index], record)) return;
    state.directChats.value = index < 0 ? [...list, record] : list.map((d, i) => (i === index ? record : d));
  }

  private async localPage(local: string, chat: string, cursor: string): Promise<void> {
    const host = this.host;
    try {
      const answer = await host.bridge!.call<unknown>("LocalHistory", local, chat, cursor);
      if (typeof answer === "object" && answer !== null && host.state.localSession.value === local && host.conversation.pendingHistory.value === cursor) {
        host.session?.deliverLocal({ ...(answer as Json), type: "historyPage", room: chat, requestedBefore: cursor });
        return;
      }
    } catch {
      // nothing older stored
    }
    if (host.conversation.pendingHistory.value !== cursor) return;
    this.endHistoryRequest();
    // Nothing older on this device: asking again would only repeat the same answer.
    host.conversation.before.value = "";
  }

  private endHistoryRequest(): void {
    this.clearHistoryTimer();
    this.host.conversation.endHistoryRequest();
  }

  private clearHistoryTimer(): void {
    if (this.historyTimer !== null) clearTimeout(this.historyTimer);
    this.historyTimer = null;
  }
}
