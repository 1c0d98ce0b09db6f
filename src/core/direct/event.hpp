#pragma once
// What the transport hands to its owner through its event queue.

#include <string>
#include <string_view>

#include "util/bytes.hpp"

namespace mervik::direct {

inline constexpr std::string_view kEventRelay = "voiceRelay";      // From own, To peer, Data a sealed packet
inline constexpr std::string_view kEventAddress = "voiceAddress";  // From own, Data the 63-byte reply
inline constexpr std::string_view kEventRefresh = "voiceRefresh";  // From own, no Data
inline constexpr std::string_view kEventFrame = "voiceFrame";      // From peer, To own, Data 964 frame bytes
inline constexpr std::string_view kEventRoute = "voiceRoute";      // From peer, To own, Data the route text

struct Event {
  std::string Type;
  std::string From;
  std::string To;
  Bytes Data;
};

}  // namespace mervik::direct
