// @vitest-environment jsdom
import { render } from "preact";
import { useRef } from "preact/hooks";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { kOverscan, rowWindow, spacerStyle, useRowWindow, type WindowedList } from "../../../src/views/virtual_list";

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
    { name: "scrolled past the end", heights: even(10, 20), offset: 5000, viewport: 100, overscan: 2, want: [8, 10, 160, 0] },
    { name: "list below the viewport", heights: even(10, 20), offset: -500, viewport: 100, overscan: 1, want: [0, 1, 0, 180] },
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

  it("gives no spacer style when every row is drawn", () => {
    expect(spacerStyle({ start: 0, end: 3, before: 0, after: 0 })).toBeUndefined();
    expect(spacerStyle({ start: 2, end: 3, before: 40, after: 20 }, 8)).toEqual({ paddingTop: "40px", paddingBottom: "28px" });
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
