// Desktop notifications of the page: new messages, social activity and moderation notices go
// through the one notification chain, only with `ConfigureDesktop` and the account's
// "notifications" choice; clicks on notifications come back as bridge events.

import { NotificationChain } from "../notifications";
import * as cmd from "../protocol/commands";
import type { EventOf } from "../protocol/events";
import { ChatMuteOnce, chatMutedNotice, chatUnmutedNotice, voiceMutedNotice, voiceUnmutedNotice, type ModerationNotice } from "../protocol/moderation";
import type { StateSnapshot } from "../protocol/state";
import { isObject } from "../protocol/decode";
import type { DesktopHost } from "./host";
import type { ModerationQueue } from "./moderation_queue";
import {
  callKey,
  chatKey,
  chatTitle,
  messageNotification,
  moderationNotification,
  parseKey,
  socialNotifications,
  type SocialSnapshot,
} from "./notify_rules";
import { desktopChoices, notificationPrivacy } from "./preferences";

export const kNotificationChatEvent = "mervik-notification-chat";
export const kCallResponseEvent = "mervik-call-response";

export class DesktopNotifications {
  readonly chain: NotificationChain;
  // The previous live "state" and its account, for what is new in the next one.
  private previous: { account: string; snapshot: SocialSnapshot } | null = null;
  private configuredFor = "";
  private readonly chatMutes = new ChatMuteOnce();

  constructor(
    private readonly host: DesktopHost,
    private readonly moderation: ModerationQueue,
  ) {
    this.chain = new NotificationChain({
      has: (method) => host.has(method),
      call: (method, ...args) => host.bridge!.call(method, ...args),
    });
  }

  // Subscribes to the protocol and the bridge; the result unsubscribes.
  start(): () => void {
    const host = this.host;
    const stops: (() => void)[] = [];
    const unsubscribe = host.protocol?.subscribe({
      state: (e, local) => {
        if (!local) this.onState(e.state);
      },
      message: (e, local) => {
        if (!local) this.onMessage(e);
      },
      voiceMuted: (e) => this.onModeration(voiceMutedNotice(e), false),
      voiceUnmuted: (e) => this.onModeration(voiceUnmutedNotice(e), true),
      chatMuted: (e) => {
        if (this.chatMutes.take(e.room, e.until)) this.onModeration(chatMutedNotice(e), true);
      },
      chatUnmuted: (e) => this.onModeration(chatUnmutedNotice(e), true),
    });
    if (unsubscribe) stops.push(unsubscribe);
    // The server took the account off air: the same dialog, no desktop notification.
    host.hooks.moderationNotice = (title, description, at) => this.moderation.push({ title, description, at, until: "" });
    if (host.bridge) {
      stops.push(host.bridge.on(kNotificationChatEvent, (key) => this.onChatClicked(key)));
      stops.push(host.bridge.on(kCallResponseEvent, (key, accept) => this.onCallResponse(key, accept === true)));
    }
    return () => {
      for (const stop of stops) stop();
    };
  }

  // Whether notifications may be shown now.
  enabled(): boolean {
    const host = this.host;
    if (!host.can("desktop") || !this.chain.available) return false;
    return desktopChoices(host.storage, host.state.subject.value).notifications;
  }

  // The user reads `chat` at its end: the chat is open, scrolled to its end, and the page is
  // visible and focused.
  reading(chat: string): boolean {
    const host = this.host;
    return host.state.chat.value === chat && host.conversation.atEnd.value && document.visibilityState === "visible" && document.hasFocus();
  }

  // Sign-out: nothing of the old account is compared or queued any more.
  signedOut(): void {
    this.previous = null;
    this.configuredFor = "";
    this.chatMutes.clear();
    this.moderation.clear();
    void this.chain.dismissExcept(new Set());
  }

  private onState(s: StateSnapshot): void {
    const host = this.host;
    const account = s.subject;
    if (account !== "" && account !== this.configuredFor) {
      this.configuredFor = account;
      this.configure(account);
    }
    const previous = this.previous && this.previous.account === account ? this.previous.snapshot : null;
    const snapshot: SocialSnapshot = { incoming: s.incoming, roomInvites: s.roomInvites, rooms: s.rooms, requests: s.requests, friends: s.friends };
    this.previous = { account, snapshot };
    const session = host.session?.id ?? "";
    if (this.enabled()) {
      for (const n of socialNotifications(previous, snapshot, notificationPrivacy(host.storage))) {
        const notice = { title: n.title, body: n.body, backgroundOnly: false };
        const done = n.kind === "call" ? this.chain.notifyCall(notice, callKey(session, n.call)) : this.chain.notifyChat(notice, "");
        done.catch(() => undefined);
      }
    }
    void this.chain.dismissExcept(new Set(s.incoming.map((c) => callKey(session, c))));
  }

  // The connection ended (the "offline" event or a failed attempt).
  wentOffline(): void {
    // The page forgets incoming calls while offline; a call still ringing after the reconnect
    // is notified again under the new attempt.
    if (this.previous) this.previous = { ...this.previous, snapshot: { ...this.previous.snapshot, incoming: [] } };
    void this.chain.dismissExcept(new Set());
  }

  private onMessage(e: EventOf<"message">): void {
    if (e.mine || !this.enabled()) return;
    const state = this.host.state;
    const directChats = state.directChats.value;
    const direct = e.directChat !== null || directChats.some((d) => d.id === e.room);
    if (!direct && e.room !== state.chat.value) return;
    const names = new Map(directChats.map((d) => [d.id, d.name]));
    if (e.directChat) names.set(e.directChat.id, e.directChat.name);
    const attachment = e.message.attachment;
    const fileName = isObject(attachment) && typeof attachment.name === "string" ? attachment.name : "";
    const text = messageNotification(
      {
        direct,
        chatTitle: chatTitle(e.room, state.channels.value, names, state.call.value),
        sender: e.message.name,
        text: e.message.text,
        sticker: e.message.sticker,
        fileName,
      },
      notificationPrivacy(this.host.storage),
    );
    this.chain.notifyChat({ ...text, backgroundOnly: this.reading(e.room) }, chatKey(state.subject.value, e.room)).catch(() => undefined);
  }

  private onModeration(notice: ModerationNotice, notify: boolean): void {
    this.moderation.push(notice);
    if (!notify || !this.enabled()) return;
    const text = moderationNotification(notice, notificationPrivacy(this.host.storage));
    this.chain.notifyChat({ ...text, backgroundOnly: true }, "").catch(() => undefined);
  }

  // The account's preferences were loaded: the backend learns its desktop choices.
  private configure(account: string): void {
    const host = this.host;
    if (!host.can("desktop")) return;
    const choices = desktopChoices(host.storage, account);
    host.bridge!.call("ConfigureDesktop", choices.notifications, choices.minimizeToTray).catch((err: unknown) => host.notice.show(err));
  }

  private onChatClicked(key: unknown): void {
    const parts = parseKey(key, 2);
    const host = this.host;
    if (!parts) return;
    const [account, chat] = parts as [string, string];
    if (account === "" || chat === "" || account !== host.state.subject.value) return;
    if (host.state.online.value) {
      host.conversation.reveal.value = "firstUnread";
      host.openChat(chat);
    } else {
      host.notificationChat = { account, chat };
    }
  }

  private onCallResponse(key: unknown, accept: boolean): void {
    const host = this.host;
    if (typeof key !== "string" || !host.state.online.value) return;
    const session = host.session?.id ?? "";
    const call = host.state.incoming.value.find((c) => callKey(session, c) === key);
    if (!call || !this.chain.take(key)) return;
    host.send(accept ? cmd.acceptCall(call.id, call.inviteId) : cmd.declineCall(call.id, call.inviteId));
  }
}
