// The file connection every attachment call and asset address uses: the connection attempt
// while the server offers files, the local history in local mode, else none.

export interface ConnectionFacts {
  online: boolean;
  // The last "state" carried "fileKey".
  fileKey: boolean;
  // `SendAttachment` exists.
  files: boolean;
  attempt: string;
  localSession: string;
}

export function fileConnectionOf(f: ConnectionFacts): string {
  if (f.online) return f.fileKey && f.files ? f.attempt : "";
  return f.localSession;
}
