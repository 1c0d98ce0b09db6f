// The question asked before a call starts while the account is on air on another device: the
// other device's air closes, so the user confirms first. Only the air the user was asked about is
// taken over; when it changes or ends meanwhile, the question goes away unanswered.

import { effect, signal, type ReadonlySignal } from "@preact/signals";
import type { Command } from "../commands";
import type { RemoteVoice } from "../protocol/records";

export const kTransferTexts = {
  title: "Подключиться на этом устройстве?",
  cancel: "Отмена",
  confirm: "Подключиться здесь",
} as const;

// The description: the other device's air by name, then where the user lands: the air of
// `destination` when joining a room's, else a new call.
export function transferText(airName: string, destination?: string): string {
  const landing = destination !== undefined ? "Вы подключитесь к «" + destination + "» здесь." : "Вы подключитесь к новому звонку здесь.";
  return "Эфир «" + airName + "» на другом устройстве закроется. " + landing;
}

export interface TransferQuestion {
  readonly air: RemoteVoice;
  readonly text: string;
  answer(confirmed: boolean): void;
}

export class VoiceTransfer {
  // The open question, null when none is asked.
  readonly question = signal<TransferQuestion | null>(null);
  private readonly stop: () => void;

  // `airName` names the other device's air (its call, or the chat it is in).
  constructor(
    private readonly remote: ReadonlySignal<RemoteVoice | null>,
    private readonly airName: (air: RemoteVoice) => string,
  ) {
    this.stop = effect(() => {
      const air = this.remote.value;
      const asked = this.question.peek();
      if (asked && !sameAir(asked.air, air)) asked.answer(false);
    });
  }

  // `command` as it goes out (`destination`: the air it joins, for a room's): unchanged without air elsewhere, with "replaceVoice" (the other
  // device's voice id) once the user confirmed, or null when the user declined.
  confirm(command: Command, destination?: string): Promise<Command | null> {
    const air = this.remote.peek();
    if (!air) return Promise.resolve(command);
    this.question.peek()?.answer(false);
    return new Promise((resolve) => {
      const question: TransferQuestion = {
        air,
        text: transferText(this.airName(air), destination),
        answer: (confirmed) => {
          if (this.question.peek() !== question) return;
          this.question.value = null;
          resolve(confirmed && sameAir(this.remote.peek(), air) ? { ...command, replaceVoice: air.id } : null);
        },
      };
      this.question.value = question;
    });
  }

  // Sign-out and the end of the page: an open question is declined.
  cancel(): void {
    this.question.peek()?.answer(false);
  }

  dispose(): void {
    this.cancel();
    this.stop();
  }
}

function sameAir(a: RemoteVoice | null, b: RemoteVoice | null): boolean {
  return a !== null && b !== null && a.id === b.id && a.room === b.room;
}
