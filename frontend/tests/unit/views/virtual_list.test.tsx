// @vitest-environment jsdom
import { render } from "preact";
import { useRef } from "preact/hooks";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  gridStale,
  gridWindow,
  kOverscan,
  ListStack,
  rowWindow,
  spacerStyle,
  spacerVariables,
  useRowWindow,
  windowStale,
  type WindowedList,
} from "../../../src/views/virtual_list";

const even = (n: number, h: number) => Array.from({ length: n }, () => h);

describe("rowWindow", () => {
  const cases: { name: string; heights: number[]; offset: number; viewport: number; overscan: number; keep?: number; want: [number, number, number, number] }[] = [
    { name: "no layout draws every row", heights: even(50, 20), offset: 300, viewport: 0, overscan: 2, want: [0, 50, 0, 0] },
    { name: "empty list", heights: [], offset: 0, viewport: 100, overscan: 2, want: [0, 0, 0, 0] },
    { name: "top of the list", heights: even(100, 20), offset: 0, viewport: 100, overscan: 0, want: [0, 5, 0, 1900] },
    { name: "top with overscan", heights: even(100, 20), offset: 0, viewport: 100, overscan: 3, want: [0, 8, 0, 1840] },
    { name: "middle, rows cut at both edges", heights: even(100, 20), offset: 1010, viewport: 100, overscan: 0, want: [50, 56, 1000, 880] },
    { name: "middle with overscan", heights: even(100, 20), offset: 1000, viewport: 100, overscan: 2, want: [48, 57, 960, 860] },
    { name: "end of the list", heights: even(100, 20), offset: 1900, viewport: 100, overscan: 2, want: [93, 100, 1860, 0] },
    { name: "list just above the view keeps its overscan", heights: even(10, 20), offset: 250, viewport: 100, overscan: 2, want: [8, 10, 160, 0] },
    { name: "list far above the view draws nothing", heights: even(10, 20), offset: 5000, viewport: 100, overscan: 2, want: [10, 10, 200, 0] },
    { name: "list just below the view keeps its overscan", heights: even(10, 20), offset: -150, viewport: 100, overscan: 1, want: [0, 1, 0, 180] },
    { name: "list far below the view draws nothing", heights: even(10, 20), offset: -500, viewport: 100, overscan: 1, want: [0, 0, 0, 200] },
    { name: "a kept row of a far list is drawn", heights: even(10, 20), offset: -500, viewport: 100, overscan: 1, keep: 3, want: [0, 4, 0, 120] },
    { name: "list starting inside the viewport", heights: even(10, 20), offset: -50, viewport: 100, overscan: 0, want: [0, 3, 0, 140] },
    { name: "viewport larger than the list", heights: even(4, 20), offset: 0, viewport: 500, overscan: 2, want: [0, 4, 0, 0] },
    { name: "varied heights", heights: [10, 100, 10, 10, 50, 10], offset: 105, viewport: 20, overscan: 0, want: [1, 4, 10, 60] },
    { name: "kept row after the window", heights: even(100, 20), offset: 0, viewport: 100, overscan: 0, keep: 40, want: [0, 41, 0, 1180] },
    { name: "kept row before the window", heights: even(100, 20), offset: 1000, viewport: 100, overscan: 0, keep: 10, want: [10, 55, 200, 900] },
    { name: "kept row out of range is ignored", heights: even(100, 20), offset: 0, viewport: 100, overscan: 0, keep: 400, want: [0, 5, 0, 1900] },
  ];
  it.each(cases)("$name", ({ heights, offset, viewport, overscan, keep, want }) => {
    const w = rowWindow(heights, offset, viewport, overscan, keep);
    expect([w.start, w.end, w.before, w.after]).toEqual(want);
    // The spacers and the drawn rows always add up to the whole list.
    const drawn = heights.slice(w.start, w.end).reduce((a, b) => a + b, 0);
    expect(w.before + drawn + w.after).toBe(heights.reduce((a, b) => a + b, 0));
  });

  it("gives no spacer when every row is drawn, and custom properties for a list that scrolls itself", () => {
    expect(spacerVariables({ start: 0, end: 3, before: 0, after: 0 })).toBeUndefined();
    expect(spacerVariables({ start: 2, end: 3, before: 40, after: 20 })).toEqual({ "--rows-before": "40px", "--rows-after": "20px" });
  });

  it("gives no spacer style when every row is drawn", () => {
    expect(spacerStyle({ start: 0, end: 3, before: 0, after: 0 })).toBeUndefined();
    expect(spacerStyle({ start: 2, end: 3, before: 40, after: 20 }, 8)).toEqual({ paddingTop: "40px", paddingBottom: "28px" });
  });
});

describe("windowStale", () => {
  // 100 rows of 20 px, a 100 px view at 1000 px: rows 50…55 in view; overscan 4 wants [46, 59).
  const heights = even(100, 20);
  const at = (start: number, end: number, h = heights) => ({
    start,
    end,
    before: h.slice(0, start).reduce((a, b) => a + b, 0),
    after: h.slice(end).reduce((a, b) => a + b, 0),
  });
  const cases: { name: string; drawn: ReturnType<typeof at>; heights?: number[]; stale: boolean }[] = [
    { name: "the window it would draw", drawn: at(46, 59), stale: false },
    { name: "half the overscan left on each side", drawn: at(48, 57), stale: false },
    { name: "less than half the overscan left below", drawn: at(46, 56), stale: true },
    { name: "rows in view missing", drawn: at(52, 59), stale: true },
    { name: "more rows than it wants, within the slack", drawn: at(42, 63), stale: false },
    { name: "far more rows than it wants", drawn: at(30, 59), stale: true },
    { name: "a height above the drawn rows changed", drawn: at(46, 59), heights: [40, ...even(99, 20)], stale: true },
    { name: "a height below the drawn rows changed", drawn: { ...at(46, 59), after: 999 }, stale: false },
    { name: "the list got shorter than the window", drawn: at(46, 59), heights: even(50, 20), stale: true },
  ];
  // Each window was drawn under the first heights; `heights` are the heights now.
  it.each(cases)("$name", ({ drawn, heights: now, stale }) => {
    expect(windowStale(drawn, now ?? heights, 1000, 100, 4)).toBe(stale);
  });
});

describe("gridWindow", () => {
  const cases: { name: string; count: number; columns: number; offset: number; viewport: number; keep?: number; want: [number, number, number, number] }[] = [
    { name: "no shape yet draws every cell", count: 30, columns: 0, offset: 0, viewport: 100, want: [0, 30, 0, 0] },
    { name: "top of the grid", count: 100, columns: 4, offset: 0, viewport: 108, want: [0, 16, 0, 1134] },
    { name: "middle, whole lines", count: 100, columns: 4, offset: 540, viewport: 108, want: [32, 56, 432, 594] },
    { name: "the last line is short", count: 98, columns: 4, offset: 1300, viewport: 108, want: [88, 98, 1188, 0] },
    { name: "a focused cell keeps the lines up to it", count: 100, columns: 4, offset: 0, viewport: 108, keep: 30, want: [0, 32, 0, 918] },
  ];
  it.each(cases)("$name", ({ count, columns, offset, viewport, keep, want }) => {
    const w = gridWindow(count, columns, 54, offset, viewport, 2, keep);
    expect([w.start, w.end, w.before, w.after]).toEqual(want);
  });

  it("keeps a window that still serves and draws again one that does not", () => {
    const shape = { columns: 4, pitch: 54, offset: 0, viewport: 108 };
    expect(gridStale(gridWindow(100, 4, 54, 0, 108, 2), 100, shape, 2)).toBe(false);
    // Cells measured into a new shape: five to a line no longer fit the drawn lines.
    expect(gridStale(gridWindow(100, 4, 54, 0, 108, 2), 100, { ...shape, columns: 5 }, 2)).toBe(true);
    expect(gridStale(gridWindow(100, 4, 54, 0, 108, 2), 100, { ...shape, offset: 540 }, 2)).toBe(true);
    // Without a shape every cell is drawn.
    expect(gridStale({ start: 0, end: 100, before: 0, after: 0 }, 100, { ...shape, columns: 0 }, 2)).toBe(false);
    expect(gridStale({ start: 0, end: 40, before: 0, after: 0 }, 100, { ...shape, columns: 0 }, 2)).toBe(true);
  });
});

describe("ListStack", () => {
  it("moves each list by the growth of the lists above it", () => {
    const stack = new ListStack(["a", "b", "c"]);
    stack.setGrowth("a", 300);
    stack.setGrowth("b", -50);
    stack.setGrowth("c", 1000);
    expect([stack.shiftOf("a"), stack.shiftOf("b"), stack.shiftOf("c")]).toEqual([0, 300, 250]);
    stack.setGrowth("a", 0);
    expect(stack.shiftOf("c")).toBe(-50);
  });
});

// A scroller of 100 px over rows of 20 px, with the layout jsdom lacks stubbed in.
describe("useRowWindow", () => {
  const kRows = 100;
  let host: HTMLDivElement;
  let win: WindowedList | null = null;

  function List({ count }: { count: number }) {
    const ref = useRef<HTMLUListElement>(null);
    const keys = Array.from({ length: count }, (_, i) => `k${i}`);
    win = useRowWindow(ref, { keys, estimate: (i) => (i < 20 ? 30 : 20), gap: 0 });
    return (
      <ul ref={ref} style={spacerStyle(win)} onFocusIn={win.onFocusIn} onFocusOut={win.onFocusOut}>
        {keys.slice(win.start, win.end).map((k) => (
          <li key={k} tabIndex={0}>
            {k}
          </li>
        ))}
      </ul>
    );
  }

  let scroller: HTMLDivElement;
  const drawn = () => [...host.querySelectorAll("li")].map((li) => li.textContent);

  beforeEach(() => {
    vi.stubGlobal("requestAnimationFrame", (cb: FrameRequestCallback) => {
      queueMicrotask(() => cb(0));
      return 1;
    });
    vi.stubGlobal("cancelAnimationFrame", () => {});
    vi.spyOn(HTMLElement.prototype, "offsetHeight", "get").mockImplementation(function (this: HTMLElement) {
      return this.tagName === "LI" ? 20 : 0;
    });
    host = document.createElement("div");
    document.body.append(host);
  });

  afterEach(() => {
    render(null, host);
    host.remove();
    vi.restoreAllMocks();
    vi.unstubAllGlobals();
    win = null;
  });

  async function mount(layout: boolean) {
    scroller = document.createElement("div");
    scroller.style.overflowY = "auto";
    host.append(scroller);
    Object.defineProperty(scroller, "clientHeight", { get: () => (layout ? 100 : 0) });
    scroller.getBoundingClientRect = () => new DOMRect(0, 0, 200, 100);
    await act(async () => render(<List count={kRows} />, scroller));
    const list = scroller.querySelector("ul")!;
    list.getBoundingClientRect = () => new DOMRect(0, -scroller.scrollTop, 200, 2000);
  }

  async function scrollTo(top: number) {
    await act(async () => {
      scroller.scrollTop = top;
      scroller.dispatchEvent(new Event("scroll"));
    });
  }

  it("draws every row without a layout", async () => {
    await mount(false);
    await scrollTo(0);
    expect(drawn()).toHaveLength(kRows);
    expect(scroller.querySelector("ul")!.style.paddingTop).toBe("");
  });

  it("draws the rows in view with their measured heights and follows scrolling", async () => {
    await mount(true);
    await scrollTo(0);
    expect(drawn()).toEqual(Array.from({ length: 5 + kOverscan }, (_, i) => `k${i}`));
    expect(scroller.querySelector("ul")!.style.paddingBottom).toBe(`${(kRows - 5 - kOverscan) * 20}px`);
    await scrollTo(1000);
    // The first rows, estimated at 30 px, count with their measured 20.
    expect(drawn()[0]).toBe(`k${50 - kOverscan}`);
    expect(drawn().at(-1)).toBe(`k${54 + kOverscan}`);
    expect(scroller.querySelector("ul")!.style.paddingTop).toBe(`${(50 - kOverscan) * 20}px`);
  });

  it("reveals a row by scrolling to it and focusing it, and keeps a focused row drawn", async () => {
    await mount(true);
    await scrollTo(0);
    await act(async () => win!.reveal(80, (row) => row.focus()));
    expect(document.activeElement?.textContent).toBe("k80");
    // Scrolled so the row's bottom meets the viewport's bottom.
    expect(scroller.scrollTop).toBe(81 * 20 - 100);
    await scrollTo(0);
    expect(drawn()).toContain("k80");
    expect(document.activeElement?.textContent).toBe("k80");
    // Once the focus leaves the list, the row goes with the rest.
    await act(async () => (document.activeElement as HTMLElement).blur());
    await scrollTo(20);
    expect(drawn()).not.toContain("k80");
  });
});
