// @vitest-environment jsdom
import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AudioPlayer } from "../../../src/voice_messages/audio_player";

// jsdom has no media playback: play and pause only flip `paused` and fire their events.
beforeEach(() => {
  vi.spyOn(HTMLMediaElement.prototype, "play").mockImplementation(function (this: HTMLMediaElement) {
    Object.defineProperty(this, "paused", { value: false, configurable: true });
    this.dispatchEvent(new Event("play"));
    return Promise.resolve();
  });
  vi.spyOn(HTMLMediaElement.prototype, "pause").mockImplementation(function (this: HTMLMediaElement) {
    Object.defineProperty(this, "paused", { value: true, configurable: true });
    this.dispatchEvent(new Event("pause"));
  });
  // No wave decoding in these tests.
  vi.stubGlobal("fetch", () => Promise.reject(new Error("offline")));
});

afterEach(() => {
  render(null, document.body);
  document.body.innerHTML = "";
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

function draw(players: { url: string; title: string; knownSeconds?: number }[]) {
  act(() => {
    render(
      <div>
        {players.map((p) => (
          <AudioPlayer key={p.url} url={p.url} title={p.title} knownSeconds={p.knownSeconds} size={1000}>
            <p class="below-wave">под волной</p>
          </AudioPlayer>
        ))}
      </div>,
      document.body,
    );
  });
  return [...document.querySelectorAll<HTMLElement>(".voice-player")];
}

const button = (player: HTMLElement) => player.querySelector<HTMLButtonElement>(".voice-play")!;

describe("the audio player", () => {
  it("names its action and the track, and shows the duration once known", () => {
    const [player] = draw([{ url: "/a.ogg", title: "Голосовое сообщение" }]);
    expect(button(player!).title).toBe("Воспроизвести · Голосовое сообщение");
    expect(player!.querySelector(".voice-duration")!.textContent).toBe("–:––");
    expect(player!.querySelectorAll(".voice-bar")).toHaveLength(56);
    // The slot under the wave (a transcript) is drawn inside the player.
    expect(player!.querySelector(".voice-body .below-wave")!.textContent).toBe("под волной");
    const audio = player!.querySelector("audio")!;
    Object.defineProperty(audio, "duration", { value: 75.4, configurable: true });
    act(() => void audio.dispatchEvent(new Event("loadedmetadata")));
    expect(player!.querySelector(".voice-duration")!.textContent).toBe("1:15");
    act(() => button(player!).click());
    expect(button(player!).title).toBe("Приостановить · Голосовое сообщение");
    expect(player!.dataset.playing).toBe("true");
  });

  it("pauses every other player when one starts", () => {
    const [first, second] = draw([
      { url: "/a.ogg", title: "один", knownSeconds: 3 },
      { url: "/b.ogg", title: "два", knownSeconds: 3 },
    ]);
    act(() => button(first!).click());
    expect(first!.dataset.playing).toBe("true");
    act(() => button(second!).click());
    expect(second!.dataset.playing).toBe("true");
    expect(first!.dataset.playing).toBe("false");
  });

  it("seeks with its bar", () => {
    const [player] = draw([{ url: "/a.ogg", title: "один", knownSeconds: 10 }]);
    const seek = player!.querySelector<HTMLInputElement>(".voice-seek")!;
    seek.value = "4.5";
    act(() => void seek.dispatchEvent(new Event("input", { bubbles: true })));
    expect(player!.querySelector("audio")!.currentTime).toBe(4.5);
    expect(player!.querySelector(".voice-time")!.textContent).toBe("0:04");
  });

  it("says so when the file cannot play", () => {
    const [player] = draw([{ url: "/a.ogg", title: "один" }]);
    act(() => void player!.querySelector("audio")!.dispatchEvent(new Event("error")));
    expect(document.querySelector(".voice-failed")!.textContent).toBe("Не удалось воспроизвести");
  });
});
