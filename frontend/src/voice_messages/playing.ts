// Starting one player pauses every other.

let current: HTMLMediaElement | null = null;

export function startedPlaying(media: HTMLMediaElement): void {
  if (current && current !== media && !current.paused) current.pause();
  current = media;
}

export function stoppedPlaying(media: HTMLMediaElement): void {
  if (current === media) current = null;
}
