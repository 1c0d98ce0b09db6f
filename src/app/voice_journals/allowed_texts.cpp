/*
 * Keeps the fixed word lists and answers whether a text is in one of them. The comparison is
 * exact, so "Closed" is refused although "closed" is listed.
 */
#include "app/voice_journals/allowed_texts.hpp"

#include <algorithm>
#include <array>

namespace mervik::journals {

namespace {

// The size must match the number of texts. A spare element would be an empty view, which in the
// two audio lists below would let the empty text through.
constexpr std::array<std::string_view, 31> kWebRTCTexts = {
    "",
    "new",
    "tls",
    "tcp",
    "udp",
    "host",
    "prflx",
    "relay",
    "srflx",
    "sample",
    "stable",
    "closed",
    "failed",
    "closing",
    "created",
    "checking",
    "complete",
    "completed",
    "connected",
    "gathering",
    "connecting",
    "disconnected",
    "have-local-offer",
    "have-remote-offer",
    "icecandidateerror",
    "have-local-pranswer",
    "have-remote-pranswer",
    "signalingstatechange",
    "connectionstatechange",
    "icegatheringstatechange",
    "iceconnectionstatechange",
};

constexpr std::array<std::string_view, 8> kAudioEvents = {
    "sample",       "started",       "stopped",       "input-lost",
    "output-error", "audio-context", "capture-error", "worklet-unavailable",
};

// The empty text is missing here, so a sample without a context is not accepted as it stands.
constexpr std::array<std::string_view, 4> kAudioContexts = {"closed", "running", "suspended", "interrupted"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

}  // namespace

bool webrtcTextAllowed(std::string_view text) { return listed(kWebRTCTexts, text); }
bool audioEventAllowed(std::string_view text) { return listed(kAudioEvents, text); }
bool audioContextAllowed(std::string_view text) { return listed(kAudioContexts, text); }

}  // namespace mervik::journals
