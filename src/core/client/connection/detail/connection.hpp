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

// The liveness probe in flight on one connection. It has its own lock: the pong handler runs
// on the socket's thread, which a writer holding the client lock may be waiting for. The pong
// handler holds only this, never the connection: the last reference to a connection must not
// be dropped on the socket's own thread, whose shutdown joins that thread.
struct ConnectionProbe {
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<std::string> id;
  bool answered = false;

  void pong(std::string_view payload) {
    std::lock_guard lock(mu);
    if (id && *id == payload) {
      answered = true;
      cv.notify_all();
    }
  }

  void drop() {
    std::lock_guard lock(mu);
    id.reset();
    cv.notify_all();
  }
};

struct Client::Connection {
  std::unique_ptr<WebSocketClient> socket;
  std::string session;
  bool presence = false;  // the server accepts away-state commands

  // From this connection's "state" events (under the client lock): the own friend id, the
  // signed-in account and the key of its own avatar.
  std::string friendId;
  std::string subject;
  std::string ownAvatarKey;

  std::shared_ptr<ConnectionProbe> probe = std::make_shared<ConnectionProbe>();

  // Events of this connection pass this gate; once retired (replaced or closed locally)
  // nothing more of it reaches the page.
  std::mutex emitMu;
  bool retired = false;

  void retire() {
    probe->drop();
    std::lock_guard lock(emitMu);
    retired = true;
  }
};

}  // namespace mervik
