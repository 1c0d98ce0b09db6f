import { describe, expect, it } from "vitest";
import type { TimelineRow } from "../../../../src/conversation/timeline";
import { message } from "../../../../src/protocol/records";
import { estimateRowHeight, nextOverscan, planWindow, rowKey, rowTop, samePlan, scrollShift } from "../../../../src/conversation/views/history_window";

const fifty = new Array<number>(10).fill(50);

describe("planWindow", () => {
  it.each([
    { name: "the top of the history", heights: fifty, offset: 0, viewport: 100, overscan: 0, keep: [], rows: [0, 1], gaps: [0, 0, 400] },
    { name: "a view between rows", heights: fifty, offset: 120, viewport: 100, overscan: 0, keep: [], rows: [2, 3, 4], gaps: [100, 0, 0, 250] },
    { name: "the overscan on both sides", heights: fifty, offset: 120, viewport: 100, overscan: 50, keep: [], rows: [1, 2, 3, 4, 5], gaps: [50, 0, 0, 0, 0, 200] },
    { name: "the end", heights: fifty, offset: 400, viewport: 100, overscan: 100, keep: [], rows: [6, 7, 8, 9], gaps: [300, 0, 0, 0, 0] },
    { name: "a view past the end shows the last rows", heights: fifty, offset: 2000, viewport: 100, overscan: 0, keep: [], rows: [8, 9], gaps: [400, 0, 0] },
    { name: "a view above the first row", heights: fifty, offset: -30, viewport: 100, overscan: 0, keep: [], rows: [0, 1], gaps: [0, 0, 400] },
    { name: "rows of different heights", heights: [10, 200, 10, 10, 300, 10], offset: 205, viewport: 20, overscan: 0, keep: [], rows: [1, 2, 3], gaps: [10, 0, 0, 310] },
    { name: "a kept row far below drawn between gaps", heights: fifty, offset: 0, viewport: 100, overscan: 0, keep: [8], rows: [0, 1, 8], gaps: [0, 0, 300, 50] },
    { name: "a kept row far above", heights: fifty, offset: 400, viewport: 100, overscan: 0, keep: [1], rows: [1, 8, 9], gaps: [50, 300, 0, 0] },
    { name: "a kept row inside the window and unknown rows", heights: fifty, offset: 0, viewport: 100, overscan: 0, keep: [1, -1, 10, 99], rows: [0, 1], gaps: [0, 0, 400] },
    { name: "no layout: every row", heights: fifty, offset: 120, viewport: 0, overscan: 0, keep: [], rows: [0, 1, 2, 3, 4, 5, 6, 7, 8, 9], gaps: new Array<number>(11).fill(0) },
    { name: "no rows", heights: [], offset: 0, viewport: 100, overscan: 100, keep: [], rows: [], gaps: [0] },
  ])("$name", ({ heights, offset, viewport, overscan, keep, rows, gaps }) => {
    const plan = planWindow(heights, offset, viewport, overscan, keep);
    expect(plan).toEqual({ rows, gaps });
    // The drawn rows and the gaps always add up to the whole history.
    const total = heights.reduce((a, b) => a + b, 0);
    expect(plan.rows.reduce((sum, r) => sum + heights[r]!, 0) + plan.gaps.reduce((a, b) => a + b, 0)).toBe(total);
  });

  it("tells plans apart by their rows and their gaps", () => {
    const plan = planWindow(fifty, 120, 100, 0);
    expect(samePlan(plan, planWindow(fifty, 125, 100, 0))).toBe(true);
    expect(samePlan(plan, planWindow(fifty, 160, 100, 0))).toBe(false);
    const taller = [...fifty];
    taller[0] = 80;
    expect(samePlan(plan, planWindow(taller, 150, 100, 0))).toBe(false);
  });
});

describe("positions and corrections", () => {
  it.each([
    { index: 0, top: 0 },
    { index: 1, top: 10 },
    { index: 3, top: 60 },
    { index: 7, top: 60 },
  ])("the top of row $index", ({ index, top }) => {
    expect(rowTop([10, 20, 30], index)).toBe(top);
  });

  // Rows a, b, c; a grew by 20 px, b shrank by 20 px, c (below every anchor here) by 100 px.
  const before = new Map([
    ["a", 50],
    ["b", 60],
    ["c", 100],
  ]);
  const after = new Map([
    ["a", 70],
    ["b", 40],
    ["c", 200],
  ]);
  it.each([
    { anchor: 0, shift: 0 },
    { anchor: 1, shift: 20 },
    { anchor: 2, shift: 0 },
    { anchor: 3, shift: 100 },
  ])("rows above the anchor at $anchor move the view by $shift px", ({ anchor, shift }) => {
    expect(scrollShift(before, after, ["a", "b", "c", "d"], anchor)).toBe(shift);
  });

  it("leaves out rows measured for the first time", () => {
    expect(scrollShift(new Map(), new Map([["a", 70]]), ["a", "b"], 2)).toBe(0);
  });
});

describe("nextOverscan", () => {
  it.each([
    { name: "a short history grows by a view per frame", current: 120, viewport: 600, total: 5000, short: true, next: 720 },
    { name: "a short history ends drawn whole", current: 4500, viewport: 600, total: 5000, short: true, next: Infinity },
    { name: "a short history drawn whole stays so", current: Infinity, viewport: 600, total: 5000, short: true, next: Infinity },
    { name: "a long history grows to a view's height", current: 120, viewport: 600, total: 90000, short: false, next: 600 },
    { name: "a long history stays at a view's height", current: 600, viewport: 600, total: 90000, short: false, next: 600 },
    { name: "nothing without a layout", current: 120, viewport: 0, total: 5000, short: true, next: 120 },
  ])("$name", ({ current, viewport, total, short, next }) => {
    expect(nextOverscan(current, viewport, total, short)).toBe(next);
  });
});

describe("row keys and estimates", () => {
  const base = { id: "m1", name: "Аня", time: "2026-03-01T12:00:00Z", text: "привет" };
  const row = (fields: Record<string, unknown>, grouped = false): TimelineRow => ({ kind: "message", message: message({ ...base, ...fields })!, olderFile: false, grouped });
  const key = rowKey(row({}));

  it.each([
    { name: "an edit", fields: { text: "привет, как дела", revision: 1 }, grouped: false },
    { name: "reactions", fields: { reactions: { counts: { "👍": 1 } } }, grouped: false },
    { name: "another reaction count", fields: { reactions: { counts: { "👍": 12 } } }, grouped: false },
    { name: "a preview", fields: { preview: { site: "Example", title: "Заголовок" } }, grouped: false },
    { name: "grouping with the previous message", fields: {}, grouped: true },
    { name: "a quote", fields: { replyTo: "m0", quote: { name: "Борис", kind: "", text: "x" } }, grouped: false },
  ])("a new measurement for $name", ({ fields, grouped }) => {
    expect(rowKey(row(fields, grouped))).not.toBe(key);
  });

  it.each([
    { name: "a receipt", fields: { mine: true, receipt: { delivered: true } } },
    { name: "the reader's own reaction among the same counts", fields: { reactions: { counts: {}, mine: "" } } },
  ])("the same measurement after $name", ({ fields }) => {
    expect(rowKey(row(fields))).toBe(key);
  });

  it("keeps day separators apart from messages and from each other", () => {
    const day = (k: string, label: string): TimelineRow => ({ kind: "day", key: k, label });
    expect(rowKey(day("day-m1", "Сегодня"))).not.toBe(rowKey(day("day-m1", "Вчера")));
    expect(rowKey(day("day-m1", "Сегодня"))).not.toBe(key);
  });

  it("guesses taller rows for more content and narrower views", () => {
    const plain = estimateRowHeight(row({}), 800);
    expect(estimateRowHeight(row({}, true), 800)).toBeLessThan(plain);
    expect(estimateRowHeight(row({ reactions: { counts: { "👍": 1 } } }), 800)).toBeGreaterThan(plain);
    expect(estimateRowHeight(row({ replyTo: "m0", quote: { name: "Борис", kind: "", text: "x" } }), 800)).toBeGreaterThan(plain);
    const long = row({ text: "слово ".repeat(80) });
    expect(estimateRowHeight(long, 400)).toBeGreaterThan(estimateRowHeight(long, 1200));
    expect(estimateRowHeight(long, 1200)).toBeGreaterThan(plain);
    expect(estimateRowHeight(row({ text: "a\nb\nc" }), 800)).toBeGreaterThan(plain);
    // Emoji-only texts are drawn larger, the fewer the larger.
    expect(estimateRowHeight(row({ text: "👍" }), 800)).toBeGreaterThan(estimateRowHeight(row({ text: "👍👍👍" }), 800));
    expect(estimateRowHeight(row({ text: "👍👍👍" }), 800)).toBeGreaterThan(plain);
    expect(estimateRowHeight(row({ text: "👍👍👍👍👍👍" }), 800)).toBe(plain);
  });
});
