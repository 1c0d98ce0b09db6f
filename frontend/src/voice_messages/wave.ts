// The 56-bar waves: the scrolling level wave of a recording, the preview's peaks spread over the
// recorded time, a player's bars decoded from its samples, and the decorative shape players show
// before that.

import { kWaveBars } from "./limits";

// The level of the last samples: min(1, √(3 × RMS)).
export function levelOf(samples: ArrayLike<number>): number {
  if (samples.length === 0) return 0;
  let sum = 0;
  for (let i = 0; i < samples.length; i++) sum += samples[i]! * samples[i]!;
  return Math.min(1, Math.sqrt(3 * Math.sqrt(sum / samples.length)));
}

// The scrolling wave after `level` came in: the oldest bar leaves on the left.
export function scrolled(wave: readonly number[], level: number, bars = kWaveBars): number[] {
  const next = [...wave, level];
  return next.length > bars ? next.slice(next.length - bars) : next;
}

export const emptyWave = (bars = kWaveBars): number[] => new Array<number>(bars).fill(0);

// One level taken at `at` seconds of recorded time.
export interface TimedLevel {
  at: number;
  level: number;
}

// The preview's bars: bar i is the highest level taken in its 1/56 of `duration` (the nearest
// earlier level when none fell inside, so a short take has no gaps).
export function peaksOver(levels: readonly TimedLevel[], duration: number, bars = kWaveBars): number[] {
  const out = emptyWave(bars);
  if (levels.length === 0 || !(duration > 0)) return out;
  let j = 0;
  let last = 0;
  for (let i = 0; i < bars; i++) {
    const end = ((i + 1) * duration) / bars;
    let peak = -1;
    while (j < levels.length && (levels[j]!.at < end || i === bars - 1)) {
      peak = Math.max(peak, levels[j]!.level);
      last = levels[j]!.level;
      j++;
    }
    out[i] = peak >= 0 ? peak : last;
  }
  return out;
}

// A player's bars from decoded samples: each the RMS of its 1/56 of the samples, divided by the
// largest bar (at least 0.001), square-rooted.
export function decodedBars(samples: ArrayLike<number>, bars = kWaveBars): number[] {
  const rms = emptyWave(bars);
  if (samples.length === 0) return rms;
  for (let i = 0; i < bars; i++) {
    const from = Math.floor((i * samples.length) / bars);
    const to = Math.max(from + 1, Math.floor(((i + 1) * samples.length) / bars));
    let sum = 0;
    let n = 0;
    for (let k = from; k < to && k < samples.length; k++, n++) sum += samples[k]! * samples[k]!;
    rms[i] = n > 0 ? Math.sqrt(sum / n) : 0;
  }
  const top = Math.max(0.001, ...rms);
  return rms.map((v) => Math.sqrt(v / top));
}

// The fixed shape a player shows until it knows its sound.
export function decorativeWave(bars = kWaveBars): number[] {
  return Array.from({ length: bars }, (_, i) => 0.3 + 0.25 * Math.abs(Math.sin(i * 0.7)) + 0.2 * Math.abs(Math.sin(i * 0.23 + 1)));
}
