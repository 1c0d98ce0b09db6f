// The microphone button next to the composer: hold to record, or click by keyboard.

import { useEffect, useMemo, useState } from "preact/hooks";
import type { GesturePhase } from "./gesture";
import { kVoiceTexts } from "./texts";
import type { VoiceMessages } from "./voice_messages";
import "./voice_messages.css";

export function MicButton({ voice, chat }: { voice: VoiceMessages; chat: string }) {
  const [phase, setPhase] = useState<GesturePhase>("idle");
  const gesture = useMemo(() => voice.gesture(chat, setPhase), [voice, chat]);
  useEffect(() => {
    const changed = () => {
      if (document.visibilityState === "hidden") gesture.hidden();
    };
    document.addEventListener("visibilitychange", changed);
    return () => document.removeEventListener("visibilitychange", changed);
  }, [gesture]);
  if (!voice.buttonShown()) return null;
  return (
    <button
      type="button"
      id="voice-record-button"
      class={`icon-button voice-record-button${phase !== "idle" ? " pressed" : ""}${phase === "opening" ? " opening" : ""}`}
      aria-label={kVoiceTexts.record}
      title={kVoiceTexts.record}
      data-gesture={phase}
      onPointerDown={(e) => {
        if (!gesture.down(e)) return;
        e.preventDefault();
        e.currentTarget.setPointerCapture?.(e.pointerId);
      }}
      onPointerMove={(e) => gesture.move(e)}
      onPointerUp={(e) => gesture.up(e)}
      onPointerCancel={(e) => gesture.cancelPointer(e)}
      onClick={(e) => {
        // A pointer's click was its press; only Enter and Space give clicks without one.
        if (e.detail === 0) gesture.keyboardClick();
      }}
    >
      <svg class="composer-icon" viewBox="0 0 20 20" aria-hidden="true">
        <rect x="7" y="2.5" width="6" height="10" rx="3" />
        <path d="M4.5 9.5a5.5 5.5 0 0 0 11 0M10 15v2.5" />
      </svg>
    </button>
  );
}
