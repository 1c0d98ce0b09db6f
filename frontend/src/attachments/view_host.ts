// What the attachment views take from the page: the attachment model, the client state (chats
// for the file menu), the dialog frame and the features the backend offers.

import type { Feature } from "../capabilities";
import type { ClientState } from "../state/client";
import type { ModalHost } from "../views/dialog";
import type { AttachmentModel } from "./model";
import type { SteamSharing } from "../steam/sharing";

export interface AttachmentViewHost extends ModalHost {
  readonly attachments: AttachmentModel;
  readonly state: ClientState;
  // The game sharing of the settings tab "Steam"; absent where the page has none.
  readonly steam?: SteamSharing;
  can(feature: Feature): boolean;
}
