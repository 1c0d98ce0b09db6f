// The page's controller: it opens the bridge and the storage, runs the start-up and the account
// start, the sign-in paths, the connection attempts and the sign-out reset, and routes the
// server's events into the client state the views render.

import { batch, signal } from "@preact/signals";
import { bridgeUrl, openBridge, type Bridge } from "./bridge";
import { CommandSender, type Command } from "./commands";
import { Notice } from "./notice";
import * as cmd from "./protocol/commands";
import type { Json } from "./protocol/decode";
import { available, type Feature } from "./capabilities";
import { Runtime } from "./runtime";
import type { AccountEntry } from "./account_entry";
import type { Dialog } from "./dialogs";
import { AccountService } from "./accounts/service";
import { UnopenedLinks } from "./unopened";
import { ConnectionSession, type ServerEvent } from "./session";
import { ClientState } from "./state/client";
import { Connection, kNetwork } from "./state/connection";
import { kTexts } from "./texts";
import { kKeys } from "./state/order";
import { PageStorage } from "./storage";
import { Protocol, type ErrorHooks } from "./protocol/protocol";
import { installTranscription } from "./transcription/install";
import type { StateSnapshot } from "./protocol/state";
import { ConversationState } from "./conversation/state";
import { Outbox } from "./conversation/outbox";
import { ConversationController } from "./conversation/controller";
import { writingAllowed } from "./conversation/chat_context";
import { chatSource } from "./conversation/composer/rules";
import { kOfflineText } from "./commands";
import { AttachmentSend } from "./attachments/send/send";
import { VoiceMessages } from "./voice_messages/voice_messages";
import { Desktop } from "./desktop/install";
import { VoiceTransfer } from "./state/voice_transfer";
import type { RemoteVoice } from "./protocol/records";
import { AttachmentModel } from "./attachments/model";
import { SteamSharing } from "./steam/sharing";
import { Polls } from "./polls/polls";
import { StickerPicker } from "./stickers/sticker_picker";
import { StickerSettings } from "./stickers/settings_model";
import { catalogOrigin } from "./stickers/catalog";
import { checkStickerImage, fetchStickerFile } from "./stickers/sticker_fetch";
import { endRoleSave } from "./roles/saves";
import { hasFlag } from "./protocol/flags";
import { VoiceFeature } from "./voice/feature";
import { WebAudioEngine } from "./voice/web_engine";
import speakingWorkerUrl from "./voice/speaking.worker.ts?worker&url";
import type { VoicePreferences } from "./voice/host";
import { browserVoiceSettings } from "./settings/voice_browser";
import { readVoiceProfile, voicePreferencesOf, kNoVoiceProfile } from "./settings/voice_profile";
import { SettingsModel } from "./settings/model";
import { StreamerGuard } from "./settings/streamer_guard";
import type { UpdateCheck } from "./settings/view_host";

export { kTexts } from "./texts";

// How long the page waits for the bridge to answer before it counts as absent.
export const kBridgeTimeoutMs = 5000;


// A chat restore in flight: the chat asked for, and the chat to try instead when the server
// refuses it ("" for none).
interface Restore {
  target: string;
  fallback: string;
}

export class Page {
  readonly network = signal<string>(kTexts.connecting);
  // While a dialog is open, its error line shows the notices.
  readonly notice = new Notice((text) => {
    if (this.modals.value.length === 0) return false;
    this.dialogError.value = text;
    return true;
  });
  readonly accounts = signal<AccountEntry[]>([]);
  readonly frameless = signal(false);
  readonly maximised = signal(false);
  readonly started = signal(false);
  readonly secondary = signal(false);
  // The sign-in panel is shown until the first "state" of an attempt.
  readonly signedOut = signal(true);
  readonly loginStatus = signal<string>(kTexts.authHint);
  // A connection attempt started from the sign-in panel is running.
  readonly panelConnecting = signal(false);
  readonly nicknameRequired = signal(false);
  readonly dialog = signal<Dialog | null>(null);
  readonly switcherOpen = signal(false);
  // The open modal dialogs, the topmost last: the window bar sits in the topmost one.
  readonly modals = signal<string[]>([]);
  // An error shown in the topmost dialog's error line instead of the notice area.
  readonly dialogError = signal("");
  readonly search = signal("");
  // The current time for presence texts, renewed once a minute by one shared timer.
  readonly now = signal(new Date());
  // Avatar key → image data URL from "avatar" events.
  readonly avatarImages = signal<ReadonlyMap<string, string>>(new Map());
  runtime = new Runtime(null);
  // Addresses the system could not open, shown with a way to copy them.
  readonly unopened = new UnopenedLinks();
  bridge: Bridge | null = null;
  // The backend's account and sign-in calls.
  readonly accountService = new AccountService(() => this.bridge);
  storage: PageStorage | null = null;
  session: ConnectionSession | null = null;
  // Per-account lists go to the storage once it is open.
  readonly state: ClientState = new ClientState({
    get: <T,>(key: string) => this.storage?.get<T>(key),
    set: (key, value) => this.storage?.set(key, value),
    remove: (key) => this.storage?.remove(key),
  });
  connection: Connection | null = null;
  sender: CommandSender | null = null;
  // Typed events and tracked sends (acknowledgements, request replies); null without a bridge.
  protocol: Protocol | null = null;
  // The protocol's "error" hooks: modules fill in their part (the history request, dialogs).
  readonly hooks: ErrorHooks = { notice: (text) => this.notice.show(text) };
  // The open chat's history, selection and reply draft.
  readonly conversation = new ConversationState();
  // Outgoing messages and the one-at-a-time send queue.
  readonly outbox = new Outbox(this);
  // The open chat's events, paging, reading rule and message actions.
  readonly history = new ConversationController(this);
  // The file connection, transfers, copies and the file buffer; the attachment cards, the
  // settings tab "Файлы" and the sending side draw from it.
  readonly attachments = new AttachmentModel(this);
  // The audience of the game played and the samples that publish it.
  readonly steam = new SteamSharing({
    call: (method, ...args) => (this.bridge ? this.bridge.call(method, ...args) : Promise.reject(kOfflineText)),
    has: (method) => this.has(method),
    setInterval: (fn, ms) => setInterval(fn, ms),
    clearInterval: (handle) => clearInterval(handle as ReturnType<typeof setInterval>),
  });
  // The poll editor and voting on poll cards.
  readonly polls = new Polls({
    chat: () => this.state.chat.value,
    creatable: (chat) =>
      hasFlag(this.state.flags.value, "polls") && !chat.startsWith("dm-") && this.state.online.value && writingAllowed(chatSource(this.state, chat), Date.now()),
    writable: (chat) => this.state.online.value && writingAllowed(chatSource(this.state, chat), Date.now()),
    takeReply: (chat) => this.outbox.takeReply(chat),
    sendPoll: (chat, draft, replyTo) => this.outbox.sendPoll(chat, draft, replyTo),
    vote: (chat, messageId, choice) => this.send(cmd.votePoll(chat, messageId, choice)),
  });
  // The stickers tab of the composer's picker.
  readonly stickers = new StickerPicker({
    account: () => this.state.subject.value,
    session: () => (this.state.online.value ? (this.session?.id ?? "") : ""),
    chat: () => this.state.chat.value,
    storageGet: (key) => this.storage?.get(key),
    storageSet: (key, value) => this.storage?.set(key, value),
    uploaded: () =>
      this.has("AttachmentBuffer") && available("uploadedStickers", (m) => this.has(m), this.state.flags.value.enabled)
        ? (this.attachments.buffer.value?.stickers ?? []).map((s) => ({ id: s.id, packId: s.packId ?? "" }))
        : [],
    reloadBuffer: () => {
      if (this.has("AttachmentBuffer") && available("uploadedStickers", (m) => this.has(m), this.state.flags.value.enabled)) this.attachments.reloadBuffer();
    },
    packsOffered: () => available("stickerPacks", (m) => this.has(m), this.state.flags.value.enabled),
    call: (method, ...args) => (this.bridge ? this.bridge.call(method, ...args) : Promise.reject(kOfflineText)),
    takeReply: (chat) => this.outbox.takeReply(chat),
    enqueue: (kind, chat, parts) => this.outbox.enqueue(kind, chat, parts),
    sendSticker: (chat, choice, replyTo) => (this.protocol ? this.protocol.sendSticker(chat, choice, { replyTo }).done : Promise.reject(kOfflineText)),
    notice: (text) => this.notice.show(text),
    close: () => {
      this.outbox.emojiOpen.value = false;
    },
    pickerHeight: () => this.settings.preferences().emojiPickerHeight,
    settingsOffered: () => this.stickerUploadsOffered() || available("stickerPacks", (m) => this.has(m), this.state.flags.value.enabled),
    catalogOrigin: () => this.stickerCatalog.value,
    loadCatalog: () => this.loadStickerCatalog(),
    openSettings: (from, showPack) => {
      this.outbox.emojiOpen.value = false;
      void this.stickerSettings.open(from ?? null, showPack === true);
    },
  });
  // The sticker settings dialog (from the picker's gear or a sticker's message menu).
  readonly stickerSettings = new StickerSettings({
    account: () => this.state.subject.value,
    session: () => this.stickerSession(),
    storageGet: (key) => this.storage?.get(key),
    storageSet: (key, value) => this.storage?.set(key, value),
    uploaded: () => this.stickers.uploaded(),
    reloadBuffer: () => {
      if (this.stickerUploadsOffered()) this.attachments.reloadBuffer();
    },
    call: (method, ...args) => (this.bridge ? this.bridge.call(method, ...args) : Promise.reject(kOfflineText)),
    checkImage: (link) => checkStickerImage(this.stickerSession(), link),
    fetchSticker: (sticker) => fetchStickerFile(this.stickerSession(), sticker),
    friends: () => this.stickerFriends(),
    uploadsOffered: () => this.stickerUploadsOffered(),
    packsOffered: () => available("stickerPacks", (m) => this.has(m), this.state.flags.value.enabled),
    catalogOrigin: () => this.stickerCatalog.value,
    loadCatalog: () => this.loadStickerCatalog(),
  });
  private streamerGuard: StreamerGuard | null = null;
  // The settings dialog; its open tab is the attachment model's, which a send needing room opens.
  readonly settings = new SettingsModel({
    voice: browserVoiceSettings({
      backend: { has: (method) => this.has(method), call: (method, ...args) => (this.bridge ? this.bridge.call(method, ...args) : Promise.reject(kOfflineText)) },
      // The settings are built before the voice feature: their first calls find none.
      applyDevices: async (prefs) => this.voice?.voice.applyDevices(prefs),
      pauseBinding: (paused) => this.voice?.voice.pauseBinding(paused),
      recording: (on) => this.voice?.voice.setRecordingSample(on),
    }),
    state: this.state,
    tab: this.attachments.settingsTab,
    accounts: this.accounts,
    storage: () => this.storage,
    can: (feature) => this.can(feature),
    call: <T,>(method: string, ...args: unknown[]) => (this.bridge ? this.bridge.call<T>(method, ...args) : Promise.reject<T>(kTexts.noDesktop)),
    saveProfile: (command) => (this.protocol ? this.protocol.saveProfile(command) : Promise.reject(kOfflineText)),
    send: (command) => this.send(command),
    online: () => this.protocol?.online === true,
    reloadAccounts: () => this.loadAccounts(),
  });
  // Choosing, preparing and queueing files from the composer.
  readonly sendAttachments = new AttachmentSend({
    fileConnection: this.attachments.connection,
    account: this.state.subject,
    chat: this.state.chat,
    localMode: () => this.state.localSession.value !== "",
    writable: (chat) => writingAllowed(chatSource(this.state, chat), Date.now()),
    modesOffered: () => available("attachmentModes", (m) => this.has(m), this.state.flags.value.enabled),
    pollsOffered: () => this.polls.offered(),
    openPoll: () => this.polls.open(),
    attachmentReplies: () => this.can("attachmentReplies"),
    bufferFull: () => this.attachments.full,
    reloadBuffer: () => this.attachments.reloadBuffer(),
    bufferNeeded: () => {
      this.attachments.needsRoom.value = true;
    },
    openFilesTab: () => this.attachments.openFilesTab(),
    attachmentSent: (id) => this.attachments.redraw([id]),
    replyDraft: (chat) => {
      const draft = this.conversation.replyDraft.value;
      return draft && draft.chat === chat ? draft.messageId : "";
    },
    dropReply: (chat, messageId) => {
      const draft = this.conversation.replyDraft.value;
      if (draft && draft.chat === chat && draft.messageId === messageId) this.conversation.replyDraft.value = null;
    },
    notice: (text) => this.notice.show(text),
    call: (method, ...args) => (this.bridge ? this.bridge.call(method, ...args) : Promise.reject(kOfflineText)),
    enqueue: (chat, parts) => this.outbox.enqueue("attachment", chat, parts),
    beginActivity: (kind) => this.outbox.activity.begin(kind),
    finishActivity: (kind) => this.outbox.activity.finish(kind),
    subscribe: (handlers) => this.protocol?.subscribe(handlers) ?? null,
    fetch: (input, init) => fetch(input, init),
  }, { documentsByChooser: (): boolean => this.voiceMessages.notes.sending() });
  private stopDrops: (() => void) | null = null;
  // Recording voice messages from the composer and sending them through the same queue.
  readonly voiceMessages: VoiceMessages = new VoiceMessages(this.sendAttachments, {
    offered: () => available("voiceMessages", (m) => this.has(m), this.state.flags.value.enabled),
    inputDevice: () => this.voicePreferences().inputDevice,
    upload: this.attachments.upload,
    cancelUpload: () => void this.attachments.cancelTransfer(""),
  });
  private stopVoiceMessages: (() => void) | null = null;
  // Asked before a call while the account is on air on another device.
  readonly transfer = new VoiceTransfer(this.state.remoteVoice, (air) => this.airName(air));
  // Air in rooms and calls.
  readonly voice = new VoiceFeature(
    {
      state: this.state,
      send: (command) => (this.sender ? this.sender.send(command) : Promise.reject(kOfflineText)),
      call: (method, ...args) => (this.bridge ? this.bridge.call(method, ...args) : Promise.reject(kOfflineText)),
      has: (method) => this.has(method),
      session: () => this.session?.id ?? "",
      directServer: () => this.state.flags.value.directVoice,
      preferences: () => this.voicePreferences(),
      notice: (text) => this.notice.show(text),
      subscribe: (handlers) => this.protocol?.subscribe(handlers) ?? null,
      confirmTransfer: (command, destination) => this.transfer.confirm(command, destination),
      talkKey: {
        has: (method) => this.has(method),
        call: (method, ...args) => (this.bridge ? this.bridge.call(method, ...args) : Promise.reject(kOfflineText)),
        on: (name, fn) => this.bridge?.on(name, fn) ?? (() => undefined),
        target: window,
        notice: (text) => this.notice.show(text),
      },
    },
    () => new WebAudioEngine({ has: (method) => this.has(method), call: (method, ...args) => (this.bridge ? this.bridge.call(method, ...args) : Promise.reject(kOfflineText)) }),
    () => new Worker(speakingWorkerUrl, { type: "module" }),
  );
  private restorePending = false;
  private restoring: Restore | null = null;
  // A chat notification clicked while offline: opened at the next live "state" of its account.
  notificationChat: { account: string; chat: string } | null = null;
  private clock: ReturnType<typeof setInterval> | null = null;
  // Notifications, the taskbar avatar, update controls and moderation notices: drawn before the
  // bridge is open, acting only once installed. Tests may put one with another drawing in its
  // place before the start.
  desktop: Desktop = new Desktop(this);

  // Start-up: bridge, storage, capabilities, then the account start. Never throws.
  async start(open: () => Promise<Bridge | null> = defaultOpen): Promise<void> {
    this.bridge = await open().catch(() => null);
    this.storage = await PageStorage.open(this.bridge);
    this.streamerGuard ??= new StreamerGuard();
    const guard = this.streamerGuard;
    this.settings.attachStorage((on, external) => guard.apply(on, external));
    this.storage.subscribe((change) => {
      if (this.state.subject.value !== "" && change.key === kKeys.pins + this.state.subject.value) this.state.reloadPins();
    });
    this.runtime = new Runtime(this.bridge);
    this.unopened.watch(this.runtime, this.bridge, () => this.dialog.value?.kind === "browser-login");
    this.frameless.value = this.runtime.frameless;
    document.body.classList.toggle("frameless", this.frameless.value);
    document.body.classList.add("signed-out");
    const bridge = this.bridge;
    if (!bridge || !available("server", (m) => bridge.has(m))) {
      this.network.value = kTexts.offline;
      this.notice.show(kTexts.noDesktop);
      this.started.value = true;
      return;
    }
    this.hooks.openFailed = () => this.openFailed();
    this.hooks.dialogSaveEnded = (command) => this.channelEditEnded(command);
    this.hooks.stopVoice = () => this.voice.voice.stop();
    this.hooks.callId = () => this.state.call.value?.id ?? "";
    // The protocol is made after the speech model's setup and told when the model becomes ready.
    let speechReady = () => {};
    const transcription = installTranscription(bridge, () => this.attachments.connection.value, () => speechReady());
    const protocol = new Protocol({
      bridge,
      session: () => this.session?.id ?? "",
      ...(transcription ? { speech: transcription.speech } : {}),
      hooks: this.hooks,
      sendHooks: {
        confirmTransfer: (command) => this.transfer.confirm(command),
        restarting: () => this.desktop.updates.restartInProgress(),
      },
    });
    this.protocol = protocol;
    speechReady = () => protocol.speechReady();
    this.history.attach(protocol);
    protocol.subscribe({
      channelEdited: (e) => {
        const dialog = this.dialog.value;
        if (dialog?.kind === "channel-edit" && dialog.saving === true && dialog.target === e.room && dialog.mode === e.command) this.dialog.value = null;
      },
    });
    this.outbox.attach();
    this.voice.attach();
    this.sendAttachments.attach();
    this.voiceMessages.attach();
    this.stopDrops = this.sendAttachments.install(window);
    this.stopVoiceMessages ??= this.voiceMessages.install(document);
    this.attachments.attach();
    // The protocol sees each event first (flags, online, acknowledgements) so that commands the
    // page sends while applying a "state" already count as online.
    this.session = new ConnectionSession(bridge, (event, local) => {
      const decoded = protocol.handle(event, local);
      this.onServerEvent(event, local, decoded?.type === "state" ? decoded.state : undefined);
      this.attachments.handle(event, local);
    });
    this.sender = protocol.sender;
    this.desktop.install();
    this.connection = new Connection({
      call: (method, ...args) => bridge.call(method, ...args),
      has: (method) => bridge.has(method),
      session: this.session,
      state: this.state,
      setNetwork: (text) => (this.network.value = text),
      attemptStarted: (nickname) => this.attemptStarted(nickname),
      wentOffline: () => this.wentOffline(),
      refused: (kind) => void this.refused(kind),
      notice: (text) => this.notice.show(text),
      lastChat: () => this.storedLastChat(),
    });
    if (available("secondaryWindow", (m) => bridge.has(m))) {
      this.secondary.value = (await bridge.call<boolean>("IsSecondaryWindow").catch(() => false)) === true;
    }
    await this.steam.start();
    await this.refreshMaximised();
    this.clock = setInterval(() => (this.now.value = new Date()), 60000);
    await this.accountStart();
    this.started.value = true;
  }

  // An error of a user action: into the open dialog's error line, else the notice area.
  report(error: unknown): void {
    this.notice.show(error);
  }

  // Copies `text`; a clipboard that refuses it shows `failure`. Resolves whether it was copied.
  async copy(text: string, failure: string = kTexts.copyIdFailed): Promise<boolean> {
    const ok = await this.runtime.setClipboardText(text);
    if (!ok) this.report(failure);
    return ok;
  }

  // Whether one bound method exists; features are asked for with `can`.
  // The outside sticker catalogue's origin, as the backend relays it ("" = none).
  readonly stickerCatalog = signal("");
  private stickerCatalogAsked = false;

  private loadStickerCatalog(): void {
    const bridge = this.bridge;
    if (this.stickerCatalogAsked || !bridge || !this.has("StickerCatalogHost")) return;
    this.stickerCatalogAsked = true;
    bridge.call("StickerCatalogHost").then(
      (host) => (this.stickerCatalog.value = catalogOrigin(host)),
      () => (this.stickerCatalogAsked = false),
    );
  }

  stickerCatalogOrigin(): string {
    return this.stickerCatalog.value;
  }

  // Streamer mode is on: user id labels show their masked text.
  streamerOn(): boolean {
    return this.settings.streamerOn.value;
  }

  // The live connection's id for the sticker calls and previews ("" offline).
  stickerSession(): string {
    return this.state.online.value ? (this.session?.id ?? "") : "";
  }

  // Packs are shared by the friend's internal identifier (the public one can change).
  stickerFriends(): { id: string; name: string }[] {
    return this.state.friends.value.map((f) => ({ id: f.id, name: f.name }));
  }

  private stickerUploadsOffered(): boolean {
    return this.has("AttachmentBuffer") && available("uploadedStickers", (m) => this.has(m), this.state.flags.value.enabled);
  }

  has(method: string): boolean {
    return this.bridge?.has(method) === true;
  }

  // Whether the backend offers `feature` (without a bridge nothing is offered).
  can(feature: Feature): boolean {
    return available(feature, (m) => this.has(m));
  }

  async loadAccounts(): Promise<void> {
    if (!this.can("accounts")) return;
    try {
      this.accounts.value = await this.accountService.list();
    } catch (err) {
      this.notice.show(err);
    }
  }

  // The saved accounts decide: stay on the panel, unlock with the PIN, or connect.
  async accountStart(): Promise<void> {
    await this.loadAccounts();
    const active = this.accounts.value.find((a) => a.active === true);
    if (!active || active.expired === true || this.dialog.value?.kind === "browser-login") return;
    if (active.locked === true) {
      this.dialog.value = { kind: "pin", mode: "unlock", account: active };
      return;
    }
    this.resetSignedOut();
    void this.connect();
  }

  // One connection attempt with a fresh attempt id.
  async connect(nickname = ""): Promise<void> {
    await this.connection?.attempt(nickname);
  }

  // A saved account chosen on the panel or in the account switcher.
  async chooseAccount(account: AccountEntry): Promise<void> {
    if (account.inUse === true) return;
    this.switcherOpen.value = false;
    if (!this.signedOut.value && account.id === this.state.subject.value) return;
    if (account.expired === true) {
      this.dialog.value = { kind: "email", step: "login" };
      return;
    }
    if (account.protected === true) {
      this.dialog.value = { kind: "pin", mode: "unlock", account };
      return;
    }
    try {
      await this.accountService.switchTo(account.id);
    } catch (err) {
      this.report(err);
      if (String(err).includes("Требуется повторный вход в Mervik")) await this.loadAccounts();
      return;
    }
    this.resetSignedOut();
    void this.connect();
  }

  // An account id that a sign-in produced.
  async chooseAccountId(id: string): Promise<void> {
    await this.loadAccounts();
    const account = this.accounts.value.find((a) => a.id === id) ?? { id, name: "" };
    await this.chooseAccount(account);
  }

  // "Отменить вход": back to the panel without an account.
  async cancelLogin(): Promise<void> {
    await this.accountService.leave().catch((err: unknown) => this.notice.show(err));
    this.resetSignedOut();
    await this.loadAccounts();
  }

  async openAccountWindow(account: AccountEntry): Promise<void> {
    try {
      await this.accountService.openWindow(account.id);
    } catch (err) {
      this.report(err);
    }
    await this.loadAccounts();
  }

  // "Выйти" confirmed: whatever `Logout` answered, the saved accounts decide the view.
  async logout(): Promise<void> {
    let failure: unknown = null;
    try {
      await this.accountService.logout();
    } catch (err) {
      failure = err;
    }
    await this.loadAccounts();
    if (!this.accounts.value.some((a) => a.active === true)) this.resetSignedOut();
    this.dialog.value = null;
    if (failure !== null) this.notice.showInArea(failure);
  }

  // Sends one command; a failure becomes the notice.
  send(command: Command): void {
    if (!this.sender) return;
    const blocked = command.type === "call" ? this.voice.callBlocked() : "";
    if (blocked !== "") {
      this.report(blocked);
      return;
    }
    this.sender.send(command).catch((err: unknown) => this.report(err));
  }

  // Opens a chat ("" returns to the friends view).
  openChat(id: string): void {
    // The user's choice replaces a restore still in flight.
    this.restoring = null;
    const state = this.state;
    const room = state.channels.value.flatMap((c) => c.rooms).find((r) => r.id === id);
    if (room && !room.canEnter) {
      this.report(kTexts.noEntry);
      return;
    }
    if (id === "" && state.chat.value === "") return;
    // A notification for the chat already open on a server without separate chat: no new
    // history follows, so the first unread message is revealed at once.
    if (id !== "" && id === state.chat.value && !state.separateChat.value && this.conversation.reveal.value === "firstUnread" && this.conversation.chat.value === id) {
      this.conversation.revealFirstUnread(state.unread.value.get(id) ?? 0);
    }
    if (!state.online.value && state.localSession.value !== "") {
      void this.openLocal(id);
      return;
    }
    void this.sendOpen(id);
  }

  // The retained channel: the channel whose roster stays beside the open direct chat ("" when
  // none), and where the header's button leads back to.
  retainedChannel(): string {
    const state = this.state;
    const chat = state.chat.value;
    const roster = state.rosterChat.value;
    if (!state.separateRoster.value || !chat.startsWith("dm-") || roster === "" || roster === chat) return "";
    return state.channels.value.some((c) => c.id === roster || c.rooms.some((r) => r.id === roster)) ? roster : "";
  }

  // The command that opens `id` ("": the friends view). Friends come back with "showFriends"
  // when the server shows the chat or the roster apart from the room the account is in, since
  // "leave" there would leave that room instead.
  private sendOpen(id: string): Promise<void> {
    const state = this.state;
    let command: Command;
    if (id === "") command = state.separateChat.value || state.separateRoster.value ? cmd.showFriends() : cmd.leave(state.chat.value);
    else command = state.separateChat.value ? cmd.browse(id) : cmd.join(id);
    if (!this.sender) return Promise.resolve();
    return this.sender.send(command).catch((err: unknown) => this.report(err));
  }

  // Restores the remembered chat of the account after a reconnection. A direct chat that kept a
  // channel's roster beside it gets that channel first, so the roster comes back too.
  private restore(target: string, retained: string): void {
    const state = this.state;
    const channel = state.channels.value.find((c) => c.rooms.some((r) => r.id === target));
    const room = channel?.rooms.find((r) => r.id === target);
    this.restoring = { target, fallback: channel && channel.id !== state.chat.value ? channel.id : "" };
    if (room && !room.canEnter) {
      this.openFailed();
      return;
    }
    if (state.separateRoster.value && target.startsWith("dm-") && retained !== "" && retained !== state.rosterChat.value) {
      this.restoring = { target, fallback: "" };
      void this.sendOpen(retained).then(() => {
        if (this.restoring?.target === target) void this.sendOpen(target);
      });
      return;
    }
    void this.sendOpen(target);
  }

  // The server refused to open a chat ("error" for "browse" / "join"): a notification's position
  // request ends; a restore falls back to the room's channel once, or is given up and the
  // remembered chat becomes what is open now, so the next reconnection does not ask again.
  // Answers whether a restore was pending (it then says nothing more).
  private openFailed(): boolean {
    this.conversation.reveal.value = null;
    const restore = this.restoring;
    if (!restore) return false;
    this.restoring = null;
    if (restore.fallback !== "" && restore.fallback !== this.state.chat.value) {
      this.restoring = { target: restore.fallback, fallback: "" };
      void this.sendOpen(restore.fallback);
    } else {
      this.rememberChat(true);
    }
    return true;
  }

  // Stores the open chat as the account's last chat, with the retained channel beside a direct
  // chat. `rewrite`: what cannot be remembered (no chat, the call, an unknown chat) empties it.
  private rememberChat(rewrite: boolean): void {
    const state = this.state;
    const subject = state.subject.value;
    const storage = this.storage;
    if (subject === "" || !storage) return;
    const chat = state.chat.value;
    const known =
      chat !== "" &&
      chat !== state.call.value?.id &&
      (state.directChats.value.some((d) => d.id === chat && !d.closed) || state.channels.value.some((c) => c.id === chat || c.rooms.some((r) => r.id === chat)));
    if (!known) {
      if (rewrite) {
        storage.remove(kKeys.lastRoom + subject);
        storage.remove(kKeys.directChatChannel + subject);
      }
      return;
    }
    storage.set(kKeys.lastRoom + subject, chat);
    const retained = this.retainedChannel();
    if (retained !== "") storage.set(kKeys.directChatChannel + subject, retained);
    else if (chat.startsWith("dm-") || rewrite) storage.remove(kKeys.directChatChannel + subject);
  }

  // An "error" for a channel edit: its dialog leaves the saving state (the text goes to its line).
  private channelEditEnded(command: string): void {
    endRoleSave(command);
    const dialog = this.dialog.value;
    if (dialog?.kind === "channel-edit" && dialog.saving === true && dialog.mode === command) this.dialog.value = { ...dialog, saving: false };
  }

  // The name of the account's air on another device: its call, else the chat it is in.
  private airName(air: RemoteVoice): string {
    if (air.callName !== "") return air.callName;
    for (const c of this.state.channels.value) {
      if (c.id === air.room) return c.name;
      const r = c.rooms.find((x) => x.id === air.room);
      if (r) return r.name;
    }
    return "";
  }

  // The sign-out reset: every chat, list and dialog gone, the panel with `status`.
  resetSignedOut(status: string = kTexts.authHint): void {
    batch(() => {
      this.connection?.stop();
      this.session?.end();
      this.protocol?.signOut();
      this.outbox.clear();
      this.history.chatChanged();
      this.conversation.clear();
      this.transfer.cancel();
      this.voice.end();
      this.state.clear();
      this.dialog.value = null;
      this.switcherOpen.value = false;
      this.search.value = "";
      this.nicknameRequired.value = false;
      this.panelConnecting.value = false;
      this.signedOut.value = true;
      this.loginStatus.value = status;
      this.avatarImages.value = new Map();
      this.notice.clear();
      this.network.value = kTexts.connecting;
    });
    this.restorePending = false;
    this.restoring = null;
    document.body.classList.add("signed-out");
    if (this.can("taskbarAvatar")) void this.bridge!.call("SetTaskbarAvatar", "", "").catch(() => undefined);
  }

  // A request for an avatar image, at most once per key until it arrives.
  wantAvatar(key: string): void {
    if (key === "" || this.avatarImages.value.has(key)) return;
    this.protocol?.requestAvatar(key);
  }

  async refreshMaximised(): Promise<void> {
    this.maximised.value = await this.runtime.isMaximised();
  }

  dispose(): void {
    if (this.clock) clearInterval(this.clock);
    this.stopDrops?.();
    this.stopVoiceMessages?.();
    this.sendAttachments.jobs.dispose();
    this.history.dispose();
    this.transfer.dispose();
    this.voice.dispose();
    this.attachments.dispose();
    this.steam.dispose();
    this.streamerGuard?.dispose();
    this.settings.dispose();
    this.desktop.dispose();
    this.connection?.stop();
    this.session?.dispose();
  }

  private attemptStarted(nickname: string): void {
    this.protocol?.newAttempt();
    this.state.clearDesktopPresence();
    this.restorePending = true;
    this.restoring = null;
    if (this.signedOut.value) {
      this.panelConnecting.value = true;
      this.loginStatus.value = nickname !== "" ? kTexts.savingNickname : kTexts.connectingStatus;
    }
  }

  private wentOffline(): void {
    this.protocol?.goOffline();
    this.voice.end();
    this.steam.sync("", null);
    this.restoring = null;
    // No answer comes for a channel edit any more: its dialog can be used again.
    const dialog = this.dialog.value;
    if (dialog?.kind === "channel-edit" && dialog.saving === true) this.dialog.value = { ...dialog, saving: false };
    // Notification positions are not kept across a lost connection.
    this.conversation.keepPosition.value = false;
    this.conversation.reveal.value = null;
    if (this.signedOut.value) this.loginStatus.value = kTexts.offlineStatus;
  }

  private async refused(kind: "pin" | "relogin"): Promise<void> {
    if (kind === "pin") {
      this.resetSignedOut(kTexts.pinNeeded);
      await this.accountStart();
    } else {
      this.resetSignedOut(kTexts.signInAgain);
      await this.loadAccounts();
    }
  }

  private storedLastChat(prefix: string = kKeys.lastRoom): string {
    const subject = this.state.subject.value;
    if (subject === "" || !this.storage) return "";
    const value = this.storage.get(prefix + subject);
    return typeof value === "string" ? value : "";
  }

  private async openLocal(id: string): Promise<void> {
    const local = this.state.localSession.value;
    const session = this.session;
    if (!session || local === "" || id === "") return;
    if (id !== this.state.chat.value) this.history.chatChanged();
    this.state.chat.value = id;
    try {
      const history = await this.bridge!.call<unknown>("LocalHistory", local, id, "");
      if (typeof history === "object" && history !== null && this.state.localSession.value === local) {
        session.deliverLocal({ ...(history as Json), type: "history" });
      }
    } catch {
      // nothing stored for this chat
    }
  }

  get updateCheck(): UpdateCheck | null {
    return this.desktop.updates;
  }

  // The PIN dialogs of the current account, opened from the settings.
  openPin(mode: "edit" | "disable"): void {
    const account = this.accounts.value.find((a) => a.id === this.state.subject.value);
    if (account) this.dialog.value = { kind: "pin", mode, account };
  }

  pinProtected(): boolean {
    return this.accounts.value.find((a) => a.id === this.state.subject.value)?.protected === true;
  }

  openExternal(url: string): void {
    this.runtime.openURL(url);
  }

  // `snapshot`: a "state" event as the protocol already decoded it.
  private onServerEvent(event: ServerEvent, local: boolean, snapshot?: StateSnapshot): void {
    switch (event.type) {
      case "state":
        this.onState(event, local, snapshot);
        break;
      case "offline":
        if (!local) this.connection?.goOffline();
        break;
      case "nicknameRequired":
        this.nicknameRequired.value = true;
        this.panelConnecting.value = false;
        break;
      case "avatar": {
        const key = typeof event.key === "string" ? event.key : "";
        const image = typeof event.image === "string" ? event.image : "";
        if (key === "" || image === "") break;
        const next = new Map(this.avatarImages.value);
        next.set(key, "data:image/jpeg;base64," + image);
        this.avatarImages.value = next;
        break;
      }
      case "desktopPresence":
        if (!local && this.state.online.value) this.network.value = this.networkText();
        break;
      case "historyWarning":
      case "attachmentError":
        this.notice.show(typeof event.text === "string" ? event.text : String(event.value ?? ""));
        break;
    }
  }

  private onState(event: ServerEvent, local: boolean, snapshot?: StateSnapshot): void {
    if (!local) this.connection?.connected();
    const wasLocal = this.state.localSession.value !== "";
    const change = this.state.apply(event, local, snapshot);
    if (change.chatChanged || change.accountChanged) this.history.chatChanged();
    // Leaving local mode: the local history's cursor and page request mean nothing live.
    else if (wasLocal && !local) this.history.leftLocal();
    const state = this.state;
    batch(() => {
      this.signedOut.value = false;
      this.panelConnecting.value = false;
      this.nicknameRequired.value = false;
      if (change.accountChanged) this.switcherOpen.value = false;
      this.network.value = this.networkText();
    });
    document.body.classList.remove("signed-out");
    if (change.callEnded && !local) this.notice.show(kTexts.callEnded);
    // A new attempt keeps the same flags: only its id tells the file connection changed.
    this.attachments.sync();
    this.steam.sync(local ? "" : this.attachments.liveConnection(), snapshot?.steamAudience ?? null);
    if (local) return;
    if (snapshot) this.voice.stateApplied(snapshot);
    // Counts and presence of the snapshot may complete the reading rule.
    queueMicrotask(() => this.history.checkReading());
    const subject = state.subject.value;
    const notified = this.notificationChat;
    if (notified && notified.account === subject) {
      this.notificationChat = null;
      this.restorePending = false;
      if (notified.chat !== state.chat.value) {
        this.conversation.reveal.value = "firstUnread";
        this.openChat(notified.chat);
        return;
      }
    }
    if (this.restorePending) {
      this.restorePending = false;
      const target = this.storedLastChat();
      if (target !== "" && target !== state.chat.value) {
        this.restore(target, this.storedLastChat(kKeys.directChatChannel));
        return;
      }
    }
    // A restore ends when its chat is open; until then the remembered chat stays as it was.
    if (this.restoring && this.restoring.target === state.chat.value) this.restoring = null;
    if (this.restoring) return;
    this.rememberChat(false);
  }

  // The voice choices of the account as the settings keep them (the preferences and the voice
  // profile).
  voicePreferences(): VoicePreferences {
    const subject = this.state.subject.value;
    const profile = subject !== "" && this.storage ? readVoiceProfile(this.storage, subject) : kNoVoiceProfile;
    return voicePreferencesOf(this.settings.preferences(), profile);
  }

  // The connection badge: local history, else the own presence.
  private networkText(): string {
    const state = this.state;
    return state.localSession.value !== "" ? kTexts.local : state.away.value ? kNetwork.away : kTexts.online;
  }
}

function defaultOpen(): Promise<Bridge | null> {
  const url = bridgeUrl(location);
  return url ? openBridge(url, kBridgeTimeoutMs) : Promise.resolve(null);
}
