#pragma once
// One connection of the client: the socket and what the read loop and the probe share.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/client/client.hpp"
#include "net/websocket_client.hpp"

namespace mervik {

struct Client::Connection {
  std::unique_ptr<WebSocketClient> socket;
  std::string attempt;
  bool presence = false;  // the server accepts away-state commands

  // The own friend id from this connection's "state" events (under the client lock).
  std::string friendId;

  // The probe has its own lock: the pong handler runs on the socket's thread, which a writer
  // holding the client lock may be waiting for.
  std::mutex probeMu;
  std::condition_variable_any probeCv;
  std::optional<std::string> probeId;
  bool probeAnswered = false;

  // Events of this connection pass this gate; once retired (replaced or closed locally)
  // nothing more of it reaches the page.
  std::mutex emitMu;
  bool retired = false;

  void pong(std::string_view payload) {
    std::lock_guard lock(probeMu);
    if (probeId && *probeId == payload) {
      probeAnswered = true;
      probeCv.notify_all();
    }
  }

  void retire() {
    {
      std::lock_guard lock(probeMu);
      probeId.reset();
      probeCv.notify_all();
    }
    std::lock_guard lock(emitMu);
    retired = true;
  }
};

}  // namespace mervik
