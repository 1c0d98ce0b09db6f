// A 56-bar wave; bars up to `played` (0..1) are drawn as played.

export function WaveBars({ bars, played = 0, class: extra = "" }: { bars: readonly number[]; played?: number; class?: string }) {
  const edge = Math.round(played * bars.length);
  return (
    <div class={`voice-wave ${extra}`} aria-hidden="true">
      {bars.map((level, i) => (
        <span key={i} class={i < edge ? "voice-bar played" : "voice-bar"} style={{ height: `${Math.max(8, Math.round(level * 100))}%` }} />
      ))}
    </div>
  );
}
