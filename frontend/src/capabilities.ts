// Capability probing: the page never assumes a bound method exists. Each feature names the
// methods it needs (and the server capability flag, where the server must offer it too); a
// feature whose needs are not all met is hidden or disabled. This is the one place that knows
// which methods a feature needs: the rest of the page asks for features by name.

export interface FeatureNeeds {
  methods: readonly string[];
  // A capability flag of the server's "state"; absent: the server need not offer anything.
  flag?: string;
}

export const kFeatures = {
  server: { methods: ["Connect"] },
  accounts: { methods: ["Accounts"] },
  accountSwitch: { methods: ["SwitchAccount"] },
  browserLogin: { methods: ["Login"] },
  accountPin: { methods: ["SetAccountPIN"] },
  secondaryWindow: { methods: ["IsSecondaryWindow"] },
  localHistory: { methods: ["LocalHistory"] },
  desktopNotifications: { methods: ["NotifyActivity"] },
  desktop: { methods: ["ConfigureDesktop"] },
  autostart: { methods: ["GetAutostart", "SetAutostart"] },
  directChatPins: { methods: ["IsSecondaryWindow"] },
  accountWindows: { methods: ["OpenAccountWindow"] },
  transcription: { methods: ["TranscriptionModuleReady", "DownloadTranscriptionModule"] },
  attachmentModes: { methods: ["SendImageAttachment"], flag: "attachmentModes" },
  voiceMessages: { methods: ["SendVoiceAttachment"], flag: "voiceAttachments" },
  uploadedStickers: { methods: ["AddSticker", "DeleteSticker"], flag: "uploadedStickers" },
  stickerPacks: { methods: ["StickerPacks", "EditStickerPack", "AddStickerToPack"], flag: "stickerPacks" },
  stickerMessageActions: { methods: ["StickerMessagePack", "CopyMessageSticker"], flag: "stickerMessageActions" },
  attachmentReplies: { methods: ["SendAttachmentReply"] },
  files: { methods: ["SendAttachment"] },
  steam: { methods: ["SetLocalSteamAudience", "LocalSteamSupported", "LocalSteam"] },
  talkKeyOutsideWindow: { methods: ["WatchTalkKey"] },
  voiceIsolationSettings: { methods: ["VoiceModuleStatus"] },
  voiceIsolation: { methods: ["StartVoiceIsolation"] },
  directVoice: { methods: ["SendVoiceFrame"] },
  voiceDiagnostics: { methods: ["VoiceDiagnosticsEnabled"] },
  directAudioDiagnostics: { methods: ["LogP2PAudioDiagnostic"] },
  updates: { methods: ["UpdateVersion"] },
  updateCheck: { methods: ["CheckForUpdate"] },
  updateRestart: { methods: ["RestartForUpdate"] },
  updateApply: { methods: ["ApplyUpdate"] },
  updateState: { methods: ["UpdateState"] },
  clearMediaCache: { methods: ["ClearMediaCache"] },
  attachmentCards: { methods: ["LocalAttachmentType"] },
  attachmentDownloads: { methods: ["ResumeAttachmentDownload"] },
  attachmentSaving: { methods: ["SaveAttachment"] },
  transferCancel: { methods: ["CancelAttachmentTransfer"] },
  fileBuffer: { methods: ["AttachmentBuffer"] },
  deliveryCancel: { methods: ["CancelAttachment"] },
  localAttachments: { methods: ["LocalAttachmentSize", "ClearLocalAttachments"] },
  mediaCacheSize: { methods: ["MediaCacheSize"] },
  taskbarAvatar: { methods: ["SetTaskbarAvatar"] },
} as const satisfies Record<string, FeatureNeeds>;

export type Feature = keyof typeof kFeatures;

// Answers whether one bound method exists (the bridge's method list).
export type MethodProbe = (method: string) => boolean;

// Whether `feature` is available where `has` answers for the bound methods, with the server's
// capability `flags`.
export function available(feature: Feature, has: MethodProbe, flags: ReadonlySet<string> = new Set()): boolean {
  const needs: FeatureNeeds = kFeatures[feature];
  if (needs.flag !== undefined && !flags.has(needs.flag)) return false;
  return needs.methods.every((m) => has(m));
}

// Whether `feature` is available with the bound `methods` and the server's capability `flags`.
export function supports(feature: Feature, methods: ReadonlySet<string>, flags: ReadonlySet<string> = new Set()): boolean {
  return available(feature, (m) => methods.has(m), flags);
}

// Every feature with its availability.
export function probe(methods: ReadonlySet<string>, flags: ReadonlySet<string> = new Set()): Record<Feature, boolean> {
  const out = {} as Record<Feature, boolean>;
  for (const feature of Object.keys(kFeatures) as Feature[]) out[feature] = supports(feature, methods, flags);
  return out;
}
