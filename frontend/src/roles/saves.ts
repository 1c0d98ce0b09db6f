// The role editor's save in flight: it leaves its saving state when the server answers, or when
// an "error" names the command it waits for.

import { signal } from "@preact/signals";

export type RoleCommand = "saveChannelRole" | "deleteChannelRole" | "editRoomRole";

// Each "error" for a role command, counted so that the same command twice still changes it.
export const roleSaveFailed = signal<{ command: string; n: number }>({ command: "", n: 0 });

export function endRoleSave(command: string): void {
  roleSaveFailed.value = { command, n: roleSaveFailed.peek().n + 1 };
}
