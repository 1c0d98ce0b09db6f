// Voice replies for the server: once per connection, when the server asks for them and the
// speech model is ready, the page offers itself ("voiceReplyReady"); then it transcribes the
// queued jobs one at a time and answers each once per connection.

import type { Command } from "../commands";
import { answerVoiceReply, voiceReplyReady } from "./commands";
import type { EventFields } from "./events";

export type VoiceReplyJob = EventFields["voiceReplyJobs"]["jobs"][number];

export interface VoiceReplyHost {
  // The current connection-attempt id.
  session(): string;
  send(command: Command): Promise<void>;
  // The recognised text of the job's attachment; a rejection counts as failed recognition.
  transcribe(job: VoiceReplyJob): Promise<string>;
}

export class VoiceReplies {
  private registeredOn = "";
  private takenOn = "";
  private readonly taken = new Set<string>();
  private readonly queue: VoiceReplyJob[] = [];
  private running = false;

  constructor(private readonly host: VoiceReplyHost) {}

  // Offers voice replies on this connection unless already offered; a failed send allows another try.
  register(): void {
    const session = this.host.session();
    if (session === "" || this.registeredOn === session) return;
    this.registeredOn = session;
    this.host.send(voiceReplyReady()).catch(() => {
      if (this.registeredOn === session) this.registeredOn = "";
    });
  }

  // Queues the jobs not yet taken on this connection.
  take(jobs: readonly VoiceReplyJob[]): void {
    const session = this.host.session();
    if (session !== this.takenOn) {
      this.takenOn = session;
      this.taken.clear();
      this.queue.length = 0;
    }
    for (const job of jobs) {
      const key = JSON.stringify([job.room, job.messageId]);
      if (this.taken.has(key)) continue;
      this.taken.add(key);
      this.queue.push(job);
    }
    void this.run();
  }

  private async run(): Promise<void> {
    if (this.running) return;
    this.running = true;
    try {
      for (let job = this.queue.shift(); job; job = this.queue.shift()) {
        const session = this.host.session();
        let text = "";
        try {
          text = await this.host.transcribe(job);
        } catch {
          text = "";
        }
        if (this.host.session() !== session) continue;
        await this.host.send(answerVoiceReply(job.room, job.messageId, typeof text === "string" ? text : "")).catch(() => undefined);
      }
    } finally {
      this.running = false;
    }
  }
}
