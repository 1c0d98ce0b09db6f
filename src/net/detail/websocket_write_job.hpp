#pragma once
// One write a caller of the WebSocket client waits for (a text message, a ping or a close
// frame), and the frame that carries it.

#include <cstdint>
#include <optional>
#include <string>

#include "util/error.hpp"

namespace mervik::detail {

struct WsWriteJob {
  enum class Kind { Text, Ping, Close };
  Kind kind = Kind::Text;
  std::string payload;  // the message, the ping payload or the close reason
  std::uint16_t code = 0;
  // Guarded by the client's lock.
  bool started = false;
  bool cancelled = false;
  bool done = false;
  std::optional<Error> error;
};

// The frame for `job`, masked with `mask`.
std::string frameOf(const WsWriteJob& job, std::uint32_t mask);

}  // namespace mervik::detail
