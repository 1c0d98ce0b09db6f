// "Latest request wins": a result that fills a view is taken only while it still answers the
// newest request of its kind; older answers are dropped without a message.

export class LatestRequest {
  private newest = 0;

  // Starts a request; keep the ticket to check its answer.
  begin(): number {
    return ++this.newest;
  }

  isCurrent(ticket: number): boolean {
    return ticket === this.newest;
  }

  // Makes every outstanding request stale (e.g. the account changed).
  invalidate(): void {
    this.newest++;
  }
}
