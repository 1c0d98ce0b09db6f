// What the attachment feature takes from the page: the client state (account, open chat, the
// connection and local history, the server's flags), the connection attempt, the bridge, the
// ways to tell the user and to send a command. The page passes itself; tests pass what they check.

import type { Bridge } from "../bridge";
import type { Feature } from "../capabilities";
import type { Command } from "../commands";
import type { Notice } from "../notice";
import type { ConnectionSession } from "../session";
import type { ClientState } from "../state/client";

export interface AttachmentHost {
  readonly state: ClientState;
  readonly session: ConnectionSession | null;
  readonly bridge: Pick<Bridge, "call"> | null;
  readonly notice: Pick<Notice, "show">;
  can(feature: Feature): boolean;
  send(command: Command): void;
}
