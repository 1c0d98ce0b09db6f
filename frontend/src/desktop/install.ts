// The desktop features that only a desktop shell offers (notifications, the taskbar avatar,
// update controls, moderation notices), attached to the page once its bridge is open.

import { effect, signal } from "@preact/signals";
import type { DesktopHost } from "./host";
import { ModerationQueue } from "./moderation_queue";
import { DesktopNotifications } from "./notify";
import { loadImage, renderOnCanvas, TaskbarAvatar, type TaskbarDeps } from "./taskbar";
import { kUpdateAvailableEvent, kUpdateStateEvent, UpdateControls } from "./updates";

export class Desktop {
  readonly moderation = new ModerationQueue();
  readonly updates: UpdateControls;
  readonly taskbar: TaskbarAvatar;
  readonly notifications: DesktopNotifications;
  // Set by the voice module while it holds a voice session or is joining one: a queued restart
  // waits for it.
  readonly voiceActive = signal(false);
  private stops: (() => void)[] = [];
  private installed = false;

  constructor(
    private readonly host: DesktopHost,
    draw: Pick<TaskbarDeps, "load" | "render"> = { load: loadImage, render: renderOnCanvas },
  ) {
    const call = (method: string, ...args: unknown[]) => (host.bridge ? host.bridge.call(method, ...args) : Promise.reject("no bridge"));
    this.updates = new UpdateControls({
      has: (m) => host.has(m),
      call,
      notice: (err) => host.notice.show(err),
      busy: () => this.busy(),
    });
    this.taskbar = new TaskbarAvatar({ has: (m) => host.has(m), call, ...draw });
    this.notifications = new DesktopNotifications(host, this.moderation);
  }

  // A voice session, a call or joining is in progress in this window.
  busy(): boolean {
    const state = this.host.state;
    return this.voiceActive.value || state.call.value !== null || onAirHere(this.host);
  }

  install(): void {
    if (this.installed) return;
    this.installed = true;
    const host = this.host;
    const state = host.state;
    this.stops.push(this.notifications.start());
    if (host.bridge) {
      this.stops.push(host.bridge.on(kUpdateStateEvent, (raw) => this.updates.applyState(raw)));
      this.stops.push(host.bridge.on(kUpdateAvailableEvent, (version) => this.updates.announce(version)));
    }
    void this.updates.start();

    let wasOnline = false;
    let hadAccount = false;
    this.stops.push(
      effect(() => {
        const online = state.online.value;
        if (wasOnline && !online) this.notifications.wentOffline();
        wasOnline = online;
      }),
      effect(() => {
        const subject = state.subject.value;
        if (hadAccount && subject === "") {
          this.notifications.signedOut();
          this.taskbar.clear();
        }
        hadAccount = subject !== "";
      }),
      effect(() => {
        const subject = state.subject.value;
        const name = state.name.value;
        const key = state.avatars.value.get(state.friendId.value) ?? "";
        const src = key !== "" ? (host.avatarImages.value.get(key) ?? "") : "";
        if (subject === "" || name === "") return;
        void this.taskbar.update(name, src);
      }),
      // A queued restart waits until the call and the voice session end.
      effect(() => {
        void this.updates.queued.value;
        void this.busy();
        this.updates.applyIfIdle();
      }),
    );
  }

  dispose(): void {
    for (const stop of this.stops) stop();
    this.stops = [];
    this.updates.dispose();
  }
}

// The account is on air in its room from this window (air on another device does not count).
function onAirHere(host: DesktopHost): boolean {
  const state = host.state;
  const room = state.room.value;
  const me = state.friendId.value;
  if (room === "" || me === "" || state.remoteVoice.value?.room === room) return false;
  for (const channel of state.channels.value) {
    for (const entry of [channel, ...channel.rooms]) {
      if (entry.id === room) return entry.voiceMembers.some((m) => m.friendId === me);
    }
  }
  return false;
}
