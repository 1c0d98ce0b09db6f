import { describe, expect, it } from "vitest";
import { PlaybackClock, sequenceDelta } from "../../../src/voice/playback_clock";

describe("PlaybackClock", () => {
  it("places frames 20 ms apart from 60 ms after the first arrival", () => {
    const clock = new PlaybackClock();
    expect(clock.place(10, 1)).toEqual({ start: 1.06, reset: true });
    expect(clock.place(11, 1.02)!.start).toBeCloseTo(1.08, 9);
    expect(clock.place(13, 1.03)!.start).toBeCloseTo(1.12, 9);
    expect(clock.resyncs).toBe(0);
  });

  it("counts across the 32-bit wrap", () => {
    expect(sequenceDelta(1, 0xffffffff)).toBe(2);
    const clock = new PlaybackClock();
    clock.place(0xffffffff, 5);
    expect(clock.place(0, 5.01)!.start).toBeCloseTo(5.08, 9);
  });

  it("resets for a frame 400 ms ahead instead of waiting", () => {
    const clock = new PlaybackClock();
    clock.place(100, 2);
    expect(clock.place(120, 2.01)).toEqual({ start: 2.07, reset: true });
    expect(clock.resyncs).toBe(1);
  });

  it("resets after a gap of more than 300 ms", () => {
    const clock = new PlaybackClock();
    clock.place(1, 0);
    expect(clock.place(2, 0.31)).toEqual({ start: 0.37, reset: true });
  });

  it("drops a late frame that is not newer, and restarts on a late newer one", () => {
    const clock = new PlaybackClock();
    clock.place(50, 0);
    clock.place(51, 0.02);
    // 51 would have started at 0.08: at 0.1 it is late and not newer than 51.
    expect(clock.place(51, 0.1)).toBeNull();
    expect(clock.place(49, 0.12)).toBeNull();
    // 52 was due at 0.1: late, but newer.
    expect(clock.place(52, 0.14)).toEqual({ start: 0.2, reset: true });
  });
});
