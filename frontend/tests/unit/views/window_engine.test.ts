import { describe, expect, it } from "vitest";
import { heightOf, kMaxSettling, RowHeights, rowsMeeting, Settling } from "../../../src/views/window_engine";

describe("rowsMeeting", () => {
  const tens = [10, 10, 10, 10, 10];
  it.each([
    { name: "a band inside the list", heights: tens, from: 15, to: 32, start: 1, end: 4, endTop: 40 },
    { name: "a band on row edges", heights: tens, from: 10, to: 30, start: 1, end: 3, endTop: 30 },
    { name: "a band past the end", heights: tens, from: 60, to: 80, start: 5, end: 5, endTop: 50 },
    { name: "a band above the list", heights: tens, from: -30, to: -10, start: 0, end: 0, endTop: 0 },
    { name: "a band over the whole list", heights: [5, 20, 7], from: -5, to: 100, start: 0, end: 3, endTop: 32 },
    { name: "no rows", heights: [], from: 0, to: 10, start: 0, end: 0, endTop: 0 },
  ])("$name", ({ heights, from, to, start, end, endTop }) => {
    expect(rowsMeeting(heights, from, to)).toEqual({ start, end, endTop });
  });

  it("sums the heights of a range, cut at the end of the list", () => {
    expect(heightOf([5, 20, 7], 0, 2)).toBe(25);
    expect(heightOf([5, 20, 7], 1, 9)).toBe(27);
    expect(heightOf([5, 20, 7], 2, 2)).toBe(0);
  });
});

describe("RowHeights", () => {
  it("answers measured heights by key and estimates for the rest until cleared", () => {
    const heights = new RowHeights();
    heights.set("b", 33);
    expect(heights.of(["a", "b", "c"], (i) => 100 + i)).toEqual([100, 33, 102]);
    expect(heights.has("b")).toBe(true);
    heights.clear();
    expect(heights.get("b")).toBeUndefined();
    expect(heights.of(["a", "b"], () => 7)).toEqual([7, 7]);
  });
});

describe("Settling", () => {
  it("draws again while the window is stale, at most kMaxSettling times in a row from layouts", () => {
    const settling = new Settling();
    const runs: boolean[] = [];
    for (let i = 0; i < kMaxSettling + 2; i++) runs.push(settling.drawAgain(true, true));
    expect(runs).toEqual([...new Array<boolean>(kMaxSettling).fill(true), false, false]);
    // A scroll starts a new run; so does a window that served.
    expect(settling.drawAgain(true, false)).toBe(true);
    expect(settling.drawAgain(true, true)).toBe(true);
    settling.drawAgain(false, true);
    for (let i = 0; i < kMaxSettling; i++) expect(settling.drawAgain(true, true)).toBe(true);
    expect(settling.drawAgain(false, false)).toBe(false);
  });
});
