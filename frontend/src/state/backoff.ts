// The reconnect delay: doubles from one second per failed attempt in a row and stays at 15 s.

export const kMaxRetryDelayMs = 15000;

// The wait before the next attempt after `failures` failures in a row (0 for the first).
export function retryDelayMs(failures: number): number {
  const n = Number.isFinite(failures) && failures > 0 ? Math.floor(failures) : 0;
  return Math.min(kMaxRetryDelayMs, 1000 * 2 ** Math.min(n, 4));
}
