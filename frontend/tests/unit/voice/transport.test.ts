import { describe, expect, it } from "vitest";
import { chooseTransport, parseRoute, routeText, transportLabel, webViewHasPeerConnection } from "../../../src/voice/transport";

describe("chooseTransport", () => {
  const cases = [
    // experimental, protocol, SendVoiceFrame, RTCPeerConnection → transport
    [false, 1, true, true, "webrtc"],
    [true, 1, true, true, "direct"],
    [true, 0, true, true, "webrtc"],
    [true, 1, false, true, "webrtc"],
    [false, 1, true, false, "direct"],
    [true, 2, true, false, null],
    [false, 1, false, false, null],
    [false, 0, false, true, "webrtc"],
  ] as const;
  it.each(cases)("experimental %s, protocol %s, frames %s, peers %s → %s", (experimentalVoice, voiceProtocol, hasSendVoiceFrame, hasPeerConnection, want) => {
    expect(chooseTransport({ experimentalVoice, voiceProtocol, hasSendVoiceFrame, hasPeerConnection })).toBe(want);
  });

  it("sees whether the web view has peer connections", () => {
    expect(webViewHasPeerConnection({})).toBe(false);
    expect(webViewHasPeerConnection({ RTCPeerConnection: class {} })).toBe(true);
    expect(webViewHasPeerConnection({ RTCPeerConnection: {} })).toBe(false);
  });

  it("names the transport and the direct route", () => {
    expect([transportLabel("direct"), transportLabel("webrtc")]).toEqual(["Mervik P2P", "WebRTC"]);
    expect(["connecting", "udp", "relay"].map((r) => routeText(parseRoute(r)!))).toEqual([
      "Mervik P2P · подключение",
      "Mervik P2P · прямой UDP",
      "Mervik P2P · через сервер",
    ]);
    expect(parseRoute("tcp")).toBeNull();
  });
});
