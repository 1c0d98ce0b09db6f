// The page's chat protocol: every command goes out through it and every "mervik" event comes in
// through it. It keeps what the protocol itself must track (capability flags, the online flag,
// message acknowledgements, request replies, the pending profile save and friend request,
// requested avatars) and hands each typed event to the page's subscribers.

import type { Bridge } from "../bridge";
import { CommandSender, kOfflineText, type Command, type SendHooks } from "../commands";
import { MessageAcks, errorText, kAckTimeoutMs } from "./acks";
import * as build from "./commands";
import { handleError, type ErrorContext } from "./errors";
import { decodeEvent, type EventOf, type EventType, type ProtocolEvent, type ProtocolHandlers } from "./events";
import { hasFlag, kNoFlags, type ServerFlags } from "./flags";
import { commandAllowed } from "./gates";
import { kInviteSentTexts, ownTags } from "./messages";
import { isProfileCommand, ProfileSaves } from "./profile";
import type { FriendRequest } from "./records";
import { PendingRequests, type RequestOutcome } from "./requests";
import { kTexts } from "./texts";
import { VoiceReplies, type VoiceReplyJob } from "./voice_replies";

// The view's part of the "error" handling; every hook is optional.
export type ErrorHooks = Partial<
  Pick<ErrorContext, "endHistoryRequest" | "openFailed" | "friendProfileFailed" | "dialogSaveEnded" | "stopVoice" | "moderationNotice" | "callId" | "notice">
>;

export interface SpeechModel {
  // Whether the speech model can transcribe now.
  ready(): boolean;
  transcribe(job: VoiceReplyJob): Promise<string>;
}

export interface ProtocolOptions {
  bridge: Pick<Bridge, "call">;
  // The current connection-attempt id.
  session(): string;
  hooks?: ErrorHooks;
  sendHooks?: SendHooks;
  makeTag?: () => string;
  speech?: SpeechModel;
  // Acknowledgement and reply timeout; 10 seconds unless a test shortens it.
  timeoutMs?: number;
}

// A message send: its client tag ("" without receipts) and when it is done.
export interface MessageSend {
  clientTag: string;
  done: Promise<void>;
}

// The text when a command needs a feature the server has not announced.
export const kUnsupportedText = "Сервер не поддерживает эту функцию";

interface PendingFriend {
  friendId: string;
  settle: (outcome: RequestOutcome) => void;
}

export class Protocol {
  readonly sender: CommandSender;
  private flagsValue: ServerFlags = kNoFlags;
  private onlineValue = false;
  private readonly acks: MessageAcks;
  private readonly requests: PendingRequests;
  private readonly profile = new ProfileSaves();
  private readonly subscribers = new Set<ProtocolHandlers>();
  private readonly requestedAvatars = new Set<string>();
  private friendRequest: PendingFriend | null = null;
  private readonly voiceReplies: VoiceReplies | null;
  private readonly makeTag: () => string;

  constructor(private readonly options: ProtocolOptions) {
    this.sender = new CommandSender(options.bridge, { online: () => this.onlineValue, session: options.session }, options.sendHooks);
    this.acks = new MessageAcks(options.timeoutMs ?? kAckTimeoutMs);
    this.requests = new PendingRequests(options.timeoutMs ?? kAckTimeoutMs);
    this.makeTag = options.makeTag ?? (() => build.newClientTag());
    const speech = options.speech;
    this.voiceReplies = speech
      ? new VoiceReplies({ session: options.session, send: (c) => this.send(c), transcribe: (job) => speech.transcribe(job) })
      : null;
  }

  // The capability flags of the latest "state" (none before the first).
  get flags(): ServerFlags {
    return this.flagsValue;
  }

  // A live "state" arrived and the connection has not ended since.
  get online(): boolean {
    return this.onlineValue;
  }

  // Subscribes to the typed events; the result unsubscribes. "error" is handled through the
  // hooks and not passed on; replies and confirmations reach subscribers only when they
  // matched a pending request.
  subscribe(handlers: ProtocolHandlers): () => void {
    this.subscribers.add(handlers);
    return () => {
      this.subscribers.delete(handlers);
    };
  }

  // A new connection attempt: queued voice commands of the old one are not written.
  newAttempt(): void {
    this.sender.reset();
  }

  // One event of the current attempt (`local`: read from the local history). Never throws.
  // Answers the decoded event (null for one it does not know), for the page to reuse.
  handle(raw: unknown, local: boolean): ProtocolEvent | null {
    const event = decodeEvent(raw);
    if (!event) return null;
    try {
      if (!this.absorb(event, local)) return event;
    } catch (err) {
      // A failing hook of the page must not stop later events.
      console.error(`handling of "${event.type}" failed`, err);
      return event;
    }
    for (const handlers of [...this.subscribers]) {
      const handler = handlers[event.type] as ((e: ProtocolEvent, local: boolean) => void) | undefined;
      if (!handler) continue;
      try {
        handler(event, local);
      } catch (err) {
        console.error(`handler of "${event.type}" failed`, err);
      }
    }
    return event;
  }

  // Sends any command; rejects with the text to show.
  async send(command: Command): Promise<void> {
    if (!this.onlineValue) throw kOfflineText;
    if (!commandAllowed(command, this.flagsValue)) throw kUnsupportedText;
    await this.sender.send(command);
  }

  sendMessage(room: string, text: string, opts: { replyTo?: string; clientTag?: string } = {}): MessageSend {
    return this.tracked((clientTag) => build.message(room, text, { replyTo: opts.replyTo, clientTag }), opts.clientTag);
  }

  sendSticker(room: string, sticker: build.StickerChoice, opts: { replyTo?: string; clientTag?: string } = {}): MessageSend {
    return this.tracked((clientTag) => build.stickerMessage(room, sticker, { replyTo: opts.replyTo, clientTag }), opts.clientTag);
  }

  createPoll(room: string, draft: build.PollDraft, opts: { replyTo?: string; clientTag?: string } = {}): MessageSend {
    return this.tracked((clientTag) => build.createPoll(room, draft, { replyTo: opts.replyTo, clientTag }), opts.clientTag);
  }

  editMessage(room: string, messageId: string, text: string, revision: number): Promise<RequestOutcome> {
    const tag = this.makeTag();
    return this.request(tag, build.editChatMessage(room, messageId, text, revision, tag));
  }

  // `clientTag` comes from the dialog's ForwardTags, so a retry is the same request.
  forward(room: string, messageIds: readonly string[], target: build.ForwardTarget, clientTag: string): Promise<RequestOutcome> {
    return this.request(clientTag, build.forwardMessages(room, messageIds, target, clientTag));
  }

  setFriendAlias(to: string, name: string): Promise<RequestOutcome> {
    const tag = this.makeTag();
    return this.request(tag, build.setFriendAlias(to, name, tag));
  }

  // One of the profile commands (setAvatar, setAbout, the privacy switches, rotateFriendId).
  saveProfile(command: Command): Promise<void> {
    if (!isProfileCommand(command.type)) return Promise.reject(`not a profile command: ${command.type}`);
    return this.profile.save(command, { online: this.onlineValue, avatars: this.flagsValue.avatars !== null }, (c) => this.send(c));
  }

  get pendingProfileSave(): string | null {
    return this.profile.pendingType;
  }

  // Sends a friend request; resolves once a "state" lists `friendId` among the sent requests,
  // or with the failure ("error" for "friend", going offline, signing out).
  addFriend(friendId: string): Promise<RequestOutcome> {
    this.friendRequest?.settle({ ok: false, error: "" });
    return new Promise<RequestOutcome>((resolve) => {
      const entry: PendingFriend = {
        friendId,
        settle: (outcome) => {
          if (this.friendRequest === entry) this.friendRequest = null;
          resolve(outcome);
        },
      };
      this.friendRequest = entry;
      this.send(build.friend(friendId)).catch((err: unknown) => {
        if (this.friendRequest === entry) entry.settle({ ok: false, error: errorText(err) });
      });
    });
  }

  // "Отклонить все": one command when the server has it, otherwise one decline per request,
  // stopping when the connection changes.
  async declineAll(requests: readonly FriendRequest[]): Promise<void> {
    if (hasFlag(this.flagsValue, "declineAllFriendRequests")) {
      await this.send(build.declineAllFriendRequests());
      return;
    }
    const session = this.options.session();
    for (const request of requests) {
      if (!this.onlineValue || this.options.session() !== session) return;
      await this.send(build.declineFriend(request.id));
    }
  }

  // The speech model became ready: offers voice replies if this connection has not yet.
  speechReady(): void {
    if (this.onlineValue && this.voiceReplies && hasFlag(this.flagsValue, "voiceReplies") && this.options.speech?.ready()) {
      this.voiceReplies.register();
    }
  }

  // Asks for an avatar unless it was already asked for and not answered yet.
  requestAvatar(key: string): void {
    if (key === "" || this.requestedAvatars.has(key) || !this.onlineValue) return;
    this.requestedAvatars.add(key);
    this.send(build.getAvatar(key)).catch(() => this.requestedAvatars.delete(key));
  }

  // The connection ended (the "offline" event or a failed attempt): everything pending fails.
  goOffline(): void {
    this.onlineValue = false;
    this.settleAll(kOfflineText);
    this.requestedAvatars.clear();
  }

  // Sign-out: everything pending fails with "Вы вышли из аккаунта" and the flags are forgotten.
  signOut(): void {
    this.onlineValue = false;
    this.sender.reset();
    this.settleAll(kTexts.signedOut, false);
    this.requestedAvatars.clear();
    this.flagsValue = kNoFlags;
  }

  private settleAll(text: string, noticeFriend = true): void {
    this.acks.failAll(text);
    this.profile.rejectPending(text);
    this.requests.failAll(text);
    const friend = this.friendRequest;
    if (friend) {
      friend.settle({ ok: false, error: text });
      if (noticeFriend) this.options.hooks?.notice?.(text);
    }
  }

  private tracked(make: (clientTag: string | undefined) => Command, retryTag: string | undefined): MessageSend {
    if (!hasFlag(this.flagsValue, "messageReceipts")) return { clientTag: "", done: this.send(make(undefined)) };
    const clientTag = retryTag ?? this.makeTag();
    const writing = this.send(make(clientTag));
    return { clientTag, done: this.acks.track(clientTag, writing) };
  }

  private request(tag: string, command: Command): Promise<RequestOutcome> {
    return this.requests.begin(tag, this.send(command));
  }

  // The protocol's own handling of `event`; false when the event must not reach subscribers.
  private absorb(event: ProtocolEvent, local: boolean): boolean {
    switch (event.type) {
      case "state": {
        const state = event.state;
        this.flagsValue = state.flags;
        if (local) this.onlineValue = false;
        else this.onlineValue = true;
        const friend = this.friendRequest;
        if (friend && state.outgoing.includes(friend.friendId)) friend.settle({ ok: true, error: "" });
        this.speechReady();
        return true;
      }
      case "history":
        for (const tag of ownTags(event.messages)) this.acks.confirm(tag);
        return true;
      case "message":
        if (event.mine && event.message.clientTag !== "") this.acks.confirm(event.message.clientTag);
        return true;
      case "messagesForwarded":
      case "messageEditResult":
      case "friendAliasResult":
        return this.requests.reply(event.request, event.error);
      case "avatarSaved":
      case "aboutSaved":
      case "friendRequestPrivacySaved":
      case "lastSeenPrivacySaved":
      case "platformPrivacySaved":
      case "readPrivacySaved":
      case "friendIdRotated":
        return this.profile.confirm(event.type);
      case "avatar":
        this.requestedAvatars.delete(event.key);
        return true;
      case "voiceReplyJobs":
        if (this.voiceReplies && !local) this.voiceReplies.take(event.jobs);
        return true;
      case "callInviteSent":
      case "roomInviteSent":
      case "voiceInviteSent":
        if (!local) this.options.hooks?.notice?.(kInviteSentTexts[event.type]);
        return true;
      case "error":
        handleError(event, this.errorContext());
        return false;
      case "offline":
        this.goOffline();
        return true;
      default:
        return true;
    }
  }

  private errorContext(): ErrorContext {
    const hooks = this.options.hooks ?? {};
    return {
      failSend: (tag, text) => void this.acks.fail(tag, text),
      endHistoryRequest: () => hooks.endHistoryRequest?.(),
      openFailed: () => hooks.openFailed?.() ?? false,
      separateChat: () => this.flagsValue.chatRoom !== null,
      rejectProfileSave: (command, text) => this.profile.rejectFor(command, text),
      endFriendRequest: (text) => this.friendRequest?.settle({ ok: false, error: text }),
      friendProfileFailed: (text) => hooks.friendProfileFailed?.(text),
      dialogSaveEnded: (command) => hooks.dialogSaveEnded?.(command),
      stopVoice: () => hooks.stopVoice?.(),
      moderationNotice: (title, description, at) => hooks.moderationNotice?.(title, description, at),
      callId: () => hooks.callId?.() ?? "",
      hangup: (callId) => {
        this.send(build.hangup(callId)).catch((err: unknown) => hooks.notice?.(errorText(err)));
      },
      notice: (text) => hooks.notice?.(text),
    };
  }
}

export type { EventOf, EventType, ProtocolEvent, ProtocolHandlers, RequestOutcome };
