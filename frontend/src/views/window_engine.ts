// The engine under every windowed list of the page (the channel list, direct chats, friends and
// the history): which rows of a list of known heights meet a band of it, the heights that stand
// in for the rows left out, the row heights measured by key, and the guard that stops drawing
// again when each layout asks for one more drawing.

// The rows [start, end) of a list with these heights (each including its gap) that meet the band
// from `from` to `to` px below the list's top: from the first row whose bottom is below `from` up
// to the first row whose top is at or past `to`. `endTop` is the top of row `end` (the list's
// height when the band reaches past the last row). Where no row's bottom is below `from` before
// the band ends, `start` is the number of rows.
export function rowsMeeting(heights: readonly number[], from: number, to: number): { start: number; end: number; endTop: number } {
  const n = heights.length;
  let start = n;
  let end = n;
  let top = 0;
  for (let i = 0; i < n; i++) {
    const bottom = top + heights[i]!;
    if (start === n && bottom > from) start = i;
    if (top >= to) {
      end = i;
      break;
    }
    top = bottom;
  }
  return { start, end, endTop: top };
}

// The height of rows [from, to).
export function heightOf(heights: readonly number[], from: number, to: number): number {
  let sum = 0;
  for (let i = from; i < to && i < heights.length; i++) sum += heights[i]!;
  return sum;
}

// Row heights (px, with their gaps or margins) as measured, kept by row key: a key holds
// everything a row's height depends on besides the list's width.
export class RowHeights {
  private readonly measured = new Map<string, number>();

  get(key: string): number | undefined {
    return this.measured.get(key);
  }

  has(key: string): boolean {
    return this.measured.has(key);
  }

  set(key: string, height: number): void {
    this.measured.set(key, height);
  }

  // A change of width: every measurement is void.
  clear(): void {
    this.measured.clear();
  }

  // The heights of the rows of `keys`: measured, else `estimate` for the row's index.
  of(keys: readonly string[], estimate: (index: number) => number): number[] {
    return keys.map((key, i) => this.measured.get(key) ?? estimate(i));
  }
}

// Drawings caused by drawing (new measurements moving the window) in a row; a few settle any
// list, more would be a loop between the layout and the rows.
export const kMaxSettling = 4;

// Whether a windowed list draws again after it looked at its view.
export class Settling {
  private count = 0;

  // `stale`: the rows drawn no longer serve the view. `fromLayout`: the look followed a drawing
  // (not a scroll or a resize), so a run of these is cut after kMaxSettling.
  drawAgain(stale: boolean, fromLayout: boolean): boolean {
    if (!stale) {
      this.count = 0;
      return false;
    }
    if (fromLayout && ++this.count > kMaxSettling) return false;
    if (!fromLayout) this.count = 0;
    return true;
  }
}
