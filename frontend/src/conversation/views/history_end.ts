// Whether the history counts as at its end. Content that arrives (a message, an image that
// loaded, a larger composer) keeps a view that is within kAtEndPx of the end there, so a row a
// little taller than guessed does not strand it. The user's own scroll decides for itself: any
// step up leaves the end, even one that lands inside that band (a wheel step of 40 or 50 px
// does), and only a step down into the band, or reaching the very end, comes back to it.
//
// A user's scroll is told from the page's own by the position: every position the page sets is
// recorded (`placed`), so a position that moved up since then was the user's (wheel, touchpad,
// keys, the scroll bar, the browser's find).

// Within this distance of the end the history counts as at its end.
export const kAtEndPx = 60;

// Smaller differences are rounding of fractional positions, not a scroll; nearer than 1 px to
// the end is the end itself.
const kMovePx = 0.5;

export class HistoryEnd {
  // The position last seen or set (px from the top); -1 before the first.
  private top = -1;
  // The user scrolled up and has not come back down to the end.
  private left = false;

  // Whether the user has scrolled away from the end.
  get userLeft(): boolean {
    return this.left;
  }

  // The position as measured now, with its distance from the end: a move since the last look
  // that the page did not make is the user's. Returns whether there was such a move (its scroll
  // event may still be on its way).
  observe(top: number, distance: number): boolean {
    const moved = this.top >= 0 && Math.abs(top - this.top) >= kMovePx;
    if (distance < 1) this.left = false;
    else if (moved && top < this.top) this.left = true;
    else if (moved && distance <= kAtEndPx) this.left = false;
    // Moves smaller than rounding add up until they count.
    if (this.top < 0 || moved || distance < 1) this.top = top;
    return moved;
  }

  // The page moved the view itself (to the end, or keeping a message in place).
  placed(top: number): void {
    this.top = top;
  }

  // The view goes to the end on the page's own account (a new chat, an own message, the button).
  reset(): void {
    this.left = false;
  }

  // At the end for this distance: within the band, unless the user scrolled away.
  atEnd(distance: number): boolean {
    return !this.left && distance <= kAtEndPx;
  }
}
