#pragma once
// dial: opens the account WebSocket connection to the chat server.

#include <chrono>
#include <memory>
#include <string>

#include "core/client/config.hpp"
#include "net/websocket_client.hpp"
#include "util/context.hpp"
#include "util/result.hpp"

namespace mervik {

// The idle time from which the user counts as away.
inline constexpr std::chrono::milliseconds kAwayThreshold{120'000};
// Time allowed for connecting, TLS and the upgrade together.
inline constexpr std::chrono::milliseconds kHandshakeTimeout{8'000};

struct DialRequest {
  std::chrono::milliseconds idle{0};
  std::string nickname;      // "" when none
  std::string accountToken;  // the session credential
  std::string device;        // "desktop"; omitted from the headers when empty
};

struct Dialed {
  std::unique_ptr<WebSocketClient> connection;
  bool presence = false;  // the server accepts away-state commands
};

// What `dial` sends, without sending it: the address to dial and the request headers.
struct DialPlan {
  std::string url;
  WebSocketOptions options;
};
[[nodiscard]] Result<DialPlan> planDial(const Config& config, const DialRequest& request);

// Dials the chat server. Refusals are mapped to the user's messages; errReloginRequired,
// errNicknameRequired and errServerUnreachable are returned as those shared values (wrapped or
// not), and a cancelled `ctx` gives its own error. Keeps no state.
[[nodiscard]] Result<Dialed> dial(const Context& ctx, const Config& config, const DialRequest& request,
                                  const WebSocketOptions& base = {});

// The query "name=…&away=1…" built from a configured query (Go-style form encoding, keys sorted).
std::string dialQuery(std::string_view configuredQuery, const DialRequest& request);

}  // namespace mervik
