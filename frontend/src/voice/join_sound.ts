// The join sound ("voice-join"): two short rising notes, drawn in code so that no sound file
// ships with the page.

const kNotes: readonly [number, number][] = [
  [659.25, 0.12],
  [880, 0.16],
];

export function joinSound(rate: number): Float32Array {
  const total = kNotes.reduce((n, [, seconds]) => n + Math.round(rate * seconds), 0);
  const out = new Float32Array(total);
  let at = 0;
  for (const [freq, seconds] of kNotes) {
    const n = Math.round(rate * seconds);
    for (let i = 0; i < n; i++) {
      const t = i / rate;
      // A soft 8 ms attack, then a quick decay: a chime, not a beep.
      const envelope = Math.min(1, t / 0.008) * Math.exp(-t * 9);
      out[at + i] = 0.35 * envelope * (Math.sin(2 * Math.PI * freq * t) + 0.25 * Math.sin(4 * Math.PI * freq * t));
    }
    at += n;
  }
  return out;
}
