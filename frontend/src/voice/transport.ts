// Which way audio travels for one voice session. WebRTC is the default; the backend's direct
// transport carries audio when the user chose it (and the server and backend both offer it), and
// also when the web view has no peer connections at all (the WebKitGTK window), since there it is
// the only way to be heard.

export type Transport = "webrtc" | "direct";

export interface TransportOffer {
  // The user's "experimentalVoice" preference.
  experimentalVoice: boolean;
  // The server's "voiceProtocol" of the last "state" (0 when absent).
  voiceProtocol: number;
  // The backend binds `SendVoiceFrame`.
  hasSendVoiceFrame: boolean;
  // The web view has `RTCPeerConnection`.
  hasPeerConnection: boolean;
}

export const kNoTransportText = "Голосовая связь недоступна в этом окне";

// The transport for a new session, or null when neither works here.
export function chooseTransport(offer: TransportOffer): Transport | null {
  const directPossible = offer.voiceProtocol === 1 && offer.hasSendVoiceFrame;
  if (directPossible && (offer.experimentalVoice || !offer.hasPeerConnection)) return "direct";
  return offer.hasPeerConnection ? "webrtc" : null;
}

// Whether this web view offers peer connections.
export function webViewHasPeerConnection(scope: object = globalThis): boolean {
  return typeof (scope as { RTCPeerConnection?: unknown }).RTCPeerConnection === "function";
}

// The voice card's line naming the transport in use.
export function transportLabel(transport: Transport): string {
  return transport === "direct" ? "Mervik P2P" : "WebRTC";
}

export type DirectRoute = "connecting" | "udp" | "relay";

const kRouteTexts: Record<DirectRoute, string> = {
  connecting: "Mervik P2P · подключение",
  udp: "Mervik P2P · прямой UDP",
  relay: "Mervik P2P · через сервер",
};

export function routeText(route: DirectRoute): string {
  return kRouteTexts[route];
}

export function parseRoute(value: unknown): DirectRoute | null {
  return value === "connecting" || value === "udp" || value === "relay" ? value : null;
}
