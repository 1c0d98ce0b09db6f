// The round player of video notes, the custom element "mervik-video-note" around a video. It loads
// its source only once at least a quarter of it is visible while the page is, and then plays
// muted; leaving view or hiding the page pauses and mutes it. Its button unmutes a muted
// playback, plays a paused or ended note from the start with sound, and pauses one playing with
// sound (which also ends the automatic playback). A ring shows the progress.

import { startedPlaying } from "./playing";
import { kNoteTexts } from "./texts";

const kRingRadius = 48;
const kRingLength = 2 * Math.PI * kRingRadius;
const kSvg = "http://www.w3.org/2000/svg";

export class VideoNoteElement extends HTMLElement {
  static observedAttributes = ["src"];
  private readonly video: HTMLVideoElement;
  private readonly button: HTMLButtonElement;
  private readonly ring: SVGCircleElement;
  private readonly svg: SVGSVGElement;
  private observer: IntersectionObserver | null = null;
  private inView = typeof IntersectionObserver === "undefined";
  // The user paused a playback with sound: no more automatic playback.
  private stopped = false;
  private loaded = false;

  constructor() {
    super();
    this.video = document.createElement("video");
    this.video.muted = true;
    this.video.playsInline = true;
    this.video.preload = "none";
    this.button = document.createElement("button");
    this.button.type = "button";
    this.button.className = "note-button";
    const svg = document.createElementNS(kSvg, "svg");
    this.svg = svg;
    svg.setAttribute("class", "note-ring");
    svg.setAttribute("viewBox", "0 0 100 100");
    svg.setAttribute("aria-hidden", "true");
    this.ring = document.createElementNS(kSvg, "circle");
    this.ring.setAttribute("cx", "50");
    this.ring.setAttribute("cy", "50");
    this.ring.setAttribute("r", String(kRingRadius));
    this.ring.setAttribute("stroke-dasharray", String(kRingLength));
    svg.append(this.ring);
    this.video.addEventListener("timeupdate", () => this.drawRing());
    for (const event of ["play", "pause", "ended", "volumechange"]) this.video.addEventListener(event, () => this.drawButton());
    this.video.addEventListener("play", () => !this.video.muted && startedPlaying(this.video));
    this.video.addEventListener("volumechange", () => !this.video.muted && !this.video.paused && startedPlaying(this.video));
    this.video.addEventListener("error", () => this.broken());
    this.button.addEventListener("click", (e) => {
      e.stopPropagation();
      this.press();
    });
  }

  connectedCallback(): void {
    this.classList.add("note-round");
    if (!this.video.isConnected && !this.classList.contains("broken")) this.append(this.video, this.svg, this.button);
    this.drawRing();
    this.drawButton();
    document.addEventListener("visibilitychange", this.visibility);
    if (typeof IntersectionObserver !== "undefined") {
      this.observer = new IntersectionObserver(
        (entries) => {
          this.inView = entries.some((e) => e.isIntersecting && e.intersectionRatio >= 0.25);
          this.update();
        },
        { threshold: [0, 0.25] },
      );
      this.observer.observe(this);
    } else this.update();
  }

  disconnectedCallback(): void {
    this.observer?.disconnect();
    this.observer = null;
    document.removeEventListener("visibilitychange", this.visibility);
    this.video.pause();
  }

  attributeChangedCallback(): void {
    this.loaded = false;
    this.stopped = false;
    this.video.removeAttribute("src");
    this.update();
  }

  private readonly visibility = () => this.update();

  // Loads and plays muted while seen; pauses and mutes otherwise.
  private update(): void {
    const seen = this.inView && document.visibilityState !== "hidden";
    if (!seen) {
      if (!this.video.paused) this.video.pause();
      this.video.muted = true;
      return;
    }
    const src = this.getAttribute("src") ?? "";
    if (!this.loaded && src !== "") {
      this.loaded = true;
      this.video.preload = "auto";
      this.video.src = src;
    }
    if (this.loaded && !this.stopped && this.video.paused && !this.video.ended) {
      this.video.muted = true;
      playQuietly(this.video);
    }
  }

  private press(): void {
    const v = this.video;
    if (!this.loaded) {
      this.loaded = true;
      v.src = this.getAttribute("src") ?? "";
    }
    if (!v.paused && v.muted) {
      v.muted = false;
      return;
    }
    if (v.paused || v.ended) {
      if (v.ended) v.currentTime = 0;
      v.muted = false;
      playQuietly(v);
      return;
    }
    this.stopped = true;
    v.pause();
  }

  private drawButton(): void {
    const v = this.video;
    const label = !v.paused && v.muted ? kNoteTexts.unmute : v.paused || v.ended ? (v.ended ? kNoteTexts.replay : kNoteTexts.playNote) : kNoteTexts.pause;
    this.button.setAttribute("aria-label", label);
    this.button.title = label;
    this.dataset.state = v.paused ? (v.ended ? "ended" : "paused") : v.muted ? "muted" : "sound";
  }

  private drawRing(): void {
    const d = this.video.duration;
    const part = Number.isFinite(d) && d > 0 ? Math.min(1, this.video.currentTime / d) : 0;
    this.ring.setAttribute("stroke-dashoffset", String(kRingLength * (1 - part)));
  }

  private broken(): void {
    this.replaceChildren();
    const p = document.createElement("p");
    p.className = "attachment-status unavailable";
    p.textContent = kNoteTexts.unavailable;
    this.append(p);
    this.classList.add("broken");
  }
}

// A refused autoplay or an unsupported player leaves the note paused; its button still works.
function playQuietly(video: HTMLVideoElement): void {
  try {
    const started = video.play() as Promise<void> | undefined;
    started?.catch(() => undefined);
  } catch {
    // Nothing to play with.
  }
}

export function defineVideoNote(): void {
  if (typeof customElements !== "undefined" && !customElements.get("mervik-video-note")) customElements.define("mervik-video-note", VideoNoteElement);
}
