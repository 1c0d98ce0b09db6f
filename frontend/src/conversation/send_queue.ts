// The one queue every send of the page goes through (text messages, stickers, polls, forwards
// and, later, attachments): jobs run one at a time in the order they were started, so the
// server sees them in the order the user made them.

export type SendJobKind = "text" | "sticker" | "poll" | "forward" | "attachment";

export interface SendJob {
  readonly kind: SendJobKind;
  // Runs when the job's turn comes and `check` allowed it; the next job waits until it settles.
  run(): Promise<void>;
  // The job's turn came but it may no longer run (`reason` is the text to show), or the queue
  // was cleared before its turn.
  skip(reason: string): void;
}

export class SendQueue {
  private readonly jobs: SendJob[] = [];
  private running = false;

  // `check` is asked when a job's turn comes: "" lets it run, any other text skips it with that
  // text.
  constructor(private readonly check: (job: SendJob) => string) {}

  add(job: SendJob): void {
    this.jobs.push(job);
    void this.pump();
  }

  // Jobs waiting for their turn (the running one not counted).
  get waiting(): number {
    return this.jobs.length;
  }

  get busy(): boolean {
    return this.running;
  }

  // Abandons every job still waiting, each skipped with `reason`; a running job ends by itself.
  clear(reason: string): void {
    const dropped = this.jobs.splice(0);
    for (const job of dropped) safely(() => job.skip(reason));
  }

  private async pump(): Promise<void> {
    if (this.running) return;
    this.running = true;
    try {
      for (let job = this.jobs.shift(); job !== undefined; job = this.jobs.shift()) {
        const current = job;
        const reason = safelyCheck(() => this.check(current));
        if (reason !== "") {
          safely(() => current.skip(reason));
          continue;
        }
        try {
          await current.run();
        } catch (err) {
          // A job reports its own failures; one that throws must not stop the queue.
          console.error(`send job "${current.kind}" failed`, err);
        }
      }
    } finally {
      this.running = false;
    }
  }
}

function safely(fn: () => void): void {
  try {
    fn();
  } catch (err) {
    console.error("send job hook failed", err);
  }
}

function safelyCheck(fn: () => string): string {
  try {
    return fn();
  } catch (err) {
    return err instanceof Error ? err.message : String(err);
  }
}
