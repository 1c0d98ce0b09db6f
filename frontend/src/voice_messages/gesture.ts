// The record button's gesture. Pressing and holding with the primary pointer starts a short
// opening animation and then opens the recorder in hold mode; moving up far enough locks it,
// releasing finishes and sends, a cancelled pointer cancels. A keyboard click opens free mode.
// Hiding the page while the button is pressed cancels the press.

import { kLockDistancePx, kOpenAnimationMs } from "./limits";

export interface GestureActions {
  // Whether the recorder may open now (writing allowed, room in the buffer).
  canOpen(): boolean;
  openHold(): void;
  openFree(): void;
  lock(): void;
  release(): void;
  cancel(): void;
  // Runs `fn` after `ms`; returns the way to stop it.
  later(ms: number, fn: () => void): () => void;
}

export type GesturePhase = "idle" | "opening" | "holding" | "locked";

export class RecordGesture {
  phase: GesturePhase = "idle";
  private pointer = -1;
  private startY = 0;
  private stopTimer: (() => void) | null = null;

  constructor(
    private readonly actions: GestureActions,
    // The animation's state, for the button's look.
    private readonly changed: (phase: GesturePhase) => void = () => {},
  ) {}

  down(e: { pointerId: number; isPrimary: boolean; button: number; clientY: number }): boolean {
    if (!e.isPrimary || e.button !== 0 || this.phase !== "idle") return false;
    this.pointer = e.pointerId;
    this.startY = e.clientY;
    this.set("opening");
    this.stopTimer = this.actions.later(kOpenAnimationMs, () => {
      this.stopTimer = null;
      if (this.phase !== "opening") return;
      if (!this.actions.canOpen()) return this.set("idle");
      this.set("holding");
      this.actions.openHold();
    });
    return true;
  }

  move(e: { pointerId: number; clientY: number }): void {
    if (e.pointerId !== this.pointer || this.phase !== "holding") return;
    if (this.startY - e.clientY >= kLockDistancePx) {
      this.set("locked");
      this.actions.lock();
    }
  }

  up(e: { pointerId: number }): void {
    if (e.pointerId !== this.pointer) return;
    const phase = this.phase;
    this.reset();
    if (phase === "holding") this.actions.release();
  }

  cancelPointer(e: { pointerId: number }): void {
    if (e.pointerId !== this.pointer) return;
    const phase = this.phase;
    this.reset();
    if (phase === "holding") this.actions.cancel();
  }

  // A click with no pointer behind it (Enter or Space on the focused button).
  keyboardClick(): void {
    if (this.phase !== "idle" || !this.actions.canOpen()) return;
    this.actions.openFree();
  }

  // The page was hidden: a press that has not opened yet is cancelled.
  hidden(): void {
    if (this.phase === "opening") this.reset();
  }

  private reset(): void {
    this.stopTimer?.();
    this.stopTimer = null;
    this.pointer = -1;
    this.set("idle");
  }

  private set(phase: GesturePhase): void {
    this.phase = phase;
    this.changed(phase);
  }
}
