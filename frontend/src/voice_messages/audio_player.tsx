// The player of voice messages and audio files: play and pause, a seek bar over the 56-bar wave,
// the current time and the duration. The wave is a fixed shape until a small, short file starts
// playing; then it is decoded once. Below the wave there is room for what belongs to the
// recording (its transcript).

import type { ComponentChildren } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { clockText } from "./clock";
import { kWaveDecodeMaxBytes, kWaveDecodeMaxSeconds } from "./limits";
import { startedPlaying, stoppedPlaying } from "./playing";
import { kVoiceTexts } from "./texts";
import { decodedBars, decorativeWave } from "./wave";
import { WaveBars } from "./wave_bars";
import "./voice_messages.css";

export interface AudioPlayerProps {
  url: string;
  title: string;
  // The file's size, when known: only small files get their real wave.
  size?: number;
  // The bars to show from the start (a preview knows its own).
  bars?: readonly number[];
  // The duration when the file does not say it.
  knownSeconds?: number;
  autoplay?: boolean;
  class?: string;
  children?: ComponentChildren;
}

// Decodes `url` and gives its bars; null when it cannot be.
async function decodeWave(url: string): Promise<number[] | null> {
  try {
    const response = await fetch(url, { cache: "no-store" });
    if (!response.ok) return null;
    const data = await response.arrayBuffer();
    if (data.byteLength > kWaveDecodeMaxBytes) return null;
    const context = new OfflineAudioContext(1, 1, 48_000);
    const audio = await context.decodeAudioData(data);
    if (audio.duration > kWaveDecodeMaxSeconds) return null;
    return decodedBars(audio.getChannelData(0));
  } catch {
    return null;
  }
}

export function AudioPlayer({ url, title, size, bars: given, knownSeconds, autoplay = false, class: extra = "", children }: AudioPlayerProps) {
  const media = useRef<HTMLAudioElement>(null);
  const [playing, setPlaying] = useState(false);
  const [time, setTime] = useState(0);
  const [duration, setDuration] = useState<number | null>(knownSeconds ?? null);
  const [bars, setBars] = useState<readonly number[]>(given ?? decorativeWave());
  const [failed, setFailed] = useState(false);
  const decoded = useRef(given !== undefined);

  useEffect(() => {
    setFailed(false);
    setTime(0);
    setPlaying(false);
    decoded.current = given !== undefined;
    if (!given) setBars(decorativeWave());
  }, [url]);
  useEffect(() => {
    const el = media.current;
    return () => {
      if (el) {
        el.pause();
        stoppedPlaying(el);
      }
    };
  }, []);
  useEffect(() => {
    if (autoplay) void media.current?.play().catch(() => undefined);
  }, [autoplay, url]);

  const known = (d: number) => (Number.isFinite(d) && d > 0 ? d : null);
  const shownDuration = duration ?? knownSeconds ?? null;
  const toggle = () => {
    const el = media.current;
    if (!el || failed) return;
    if (el.paused) void el.play().catch(() => setFailed(true));
    else el.pause();
  };
  const label = (playing ? kVoiceTexts.pausePlayback : kVoiceTexts.play) + " · " + title;
  if (failed) return <p class="attachment-status unavailable voice-failed">{kVoiceTexts.cannotPlay}</p>;
  return (
    <div class={`voice-player ${extra}`} data-playing={playing ? "true" : "false"}>
      <audio
        ref={media}
        src={url}
        preload="metadata"
        onPlay={(e) => {
          startedPlaying(e.currentTarget);
          setPlaying(true);
          if (!decoded.current && (size === undefined || size <= kWaveDecodeMaxBytes) && (shownDuration === null || shownDuration <= kWaveDecodeMaxSeconds)) {
            decoded.current = true;
            void decodeWave(url).then((next) => next && setBars(next));
          }
        }}
        onPause={() => setPlaying(false)}
        onEnded={() => setPlaying(false)}
        onTimeUpdate={(e) => setTime(e.currentTarget.currentTime)}
        onLoadedMetadata={(e) => setDuration(known(e.currentTarget.duration) ?? knownSeconds ?? null)}
        onDurationChange={(e) => {
          const d = known(e.currentTarget.duration);
          if (d !== null) setDuration(d);
        }}
        onError={() => setFailed(true)}
      />
      <button type="button" class={`icon-button voice-play${playing ? " playing" : ""}`} aria-label={label} title={label} onClick={toggle}>
        <svg class="voice-play-icon" viewBox="0 0 20 20" aria-hidden="true">
          {playing ? <path d="M6 4h3v12H6zM11 4h3v12h-3z" /> : <path d="M6 4l10 6-10 6z" />}
        </svg>
      </button>
      <div class="voice-body">
        <div class="voice-track">
          <WaveBars bars={bars} played={shownDuration ? Math.min(1, time / shownDuration) : 0} />
          <input
            type="range"
            class="voice-seek"
            aria-label={kVoiceTexts.seek}
            min={0}
            max={shownDuration ?? 0}
            step={0.01}
            value={time}
            disabled={shownDuration === null}
            onInput={(e) => {
              const el = media.current;
              const at = Number(e.currentTarget.value);
              if (el && Number.isFinite(at)) {
                el.currentTime = at;
                setTime(at);
              }
            }}
          />
        </div>
        <div class="voice-times">
          <span class="voice-time">{clockText(time)}</span>
          <span class="voice-duration">{clockText(shownDuration)}</span>
        </div>
        {children}
      </div>
    </div>
  );
}
