// Whether the attach button can be used, and the title that says why (or why not).

import { kSendTexts } from "./texts";

export interface AttachState {
  // Writing to the open chat is allowed.
  writable: boolean;
  // The page reads the local history (offline).
  localMode: boolean;
  // The server and the backend offer attachment modes.
  modes: boolean;
  // Polls can be created (the dialog then offers more than files).
  polls: boolean;
  // A file connection exists.
  files: boolean;
  // An attachment send is running.
  sending: boolean;
}

export function attachButton(s: AttachState): { disabled: boolean; title: string } {
  const onlyFiles = !s.polls;
  const disabled = !s.writable || (onlyFiles && (!s.modes || !s.files || s.sending));
  let title: string;
  if (s.localMode) title = kSendTexts.localMode;
  else if (s.polls) title = kSendTexts.attach;
  else if (!s.modes) title = kSendTexts.upgradeServer;
  else if (s.sending) title = kSendTexts.sendingFile;
  else title = kSendTexts.attachFile;
  return { disabled, title };
}

// The file entries of the dialog can be chosen only with attachment modes and a file connection.
export function fileEntriesEnabled(s: AttachState): boolean {
  return s.writable && s.modes && s.files && !s.localMode;
}
