// Times as minutes:seconds ("–:––" while unknown).

import { kVoiceTexts } from "./texts";

export function clockText(seconds: number | null | undefined): string {
  if (seconds === null || seconds === undefined || !Number.isFinite(seconds) || seconds < 0) return kVoiceTexts.unknownTime;
  const whole = Math.floor(seconds);
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, "0")}`;
}
