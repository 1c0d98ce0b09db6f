#pragma once
// The texts the page may put into the voice journals. Everything else it sends is replaced (or
// its record dropped) before it reaches a file, so a journal never holds text the page made up.

#include <string_view>

namespace mervik::journals {

// What a text outside its list becomes.
inline constexpr std::string_view kUnknownText = "unknown";

// The states, candidate types, protocols and event names of a WebRTC record (one list for all
// of its text fields); the empty text is allowed.
bool webrtcTextAllowed(std::string_view text);
// The events of a direct-audio record; a record with any other event is not written.
bool audioEventAllowed(std::string_view text);
// The audio context states of a direct-audio record.
bool audioContextAllowed(std::string_view text);

}  // namespace mervik::journals
