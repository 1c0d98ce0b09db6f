// What the settings views take from the page besides the model: the dialog frame, the files and
// Steam tabs' own hosts, the update check, the PIN dialogs and the clipboard.

import type { ReadonlySignal } from "@preact/signals";
import type { AttachmentViewHost } from "../attachments/view_host";
import type { OwnIdHost } from "../accounts/own_id";
import type { ClientState } from "../state/client";
import type { SettingsModel } from "./model";

export interface UpdateCheck {
  readonly manual: ReadonlySignal<string>;
  readonly checking: ReadonlySignal<boolean>;
  checkManually(): Promise<void>;
}

export interface SettingsViewHost extends AttachmentViewHost, OwnIdHost {
  readonly state: ClientState;
  readonly settings: SettingsModel;
  readonly updateCheck: UpdateCheck | null;
  openPin(mode: "edit" | "disable"): void;
  // Opens an address in the system browser.
  openExternal(url: string): void;
  // Whether the current account has a PIN.
  pinProtected(): boolean;
}
