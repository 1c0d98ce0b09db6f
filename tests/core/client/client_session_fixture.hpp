#pragma once
// The set-up the chat session tests share: a fake chat server on loopback, a fake host, and a
// client with short timings, plus waits for what the client emits and writes.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/client/accounts/accounts.hpp"
#include "core/client/client.hpp"
#include "support/fake_host.hpp"
#include "support/fake_websocket_server.hpp"
#include "util/time_format.hpp"

namespace mervik::test {

using namespace std::chrono_literals;

// For what must happen (a loaded 2-core machine is slow) and for proving that something does
// not happen.
inline constexpr auto kPatience = 5s;
inline constexpr auto kQuiet = 250ms;

inline constexpr const char* kOffline = R"({"type":"offline"})";

// The wall clock the tests' clients see.
inline std::chrono::system_clock::time_point fixedNow() {
  auto t = parseRfc3339("2024-03-05T07:08:09.120Z");
  return t ? *t : std::chrono::system_clock::time_point{};
}

// Short timings; the read deadline and the probe's time limit are long enough for a test's
// steps (and a loaded machine's answer to a probe) unless a test sets its own.
inline ClientSettings shortSettings() {
  ClientSettings s;
  s.readDeadline = 5s;
  s.presenceInterval = 20ms;
  s.writeDeadline = 2s;
  s.probeTimeout = kPatience;
  s.now = [] { return fixedNow(); };
  return s;
}

// The stored accounts text with one active account.
inline std::string storedAccount(const std::string& token, bool pinProtected = false) {
  accountStore store;
  store.Active = "acc-1";
  savedAccount account;
  account.Name = "Аня";
  account.Token = token;
  account.Protected = pinProtected;
  store.Accounts["acc-1"] = account;
  return accountStoreJson(store);
}

// A script that accepts the upgrade and says the server takes away-state commands.
inline WsScript presenceScript(std::vector<WsAction> actions = {}) {
  WsScript s = WsScript::accept(std::move(actions));
  s.responseHeaders.add("X-Mervik-Presence", "1");
  return s;
}

class ClientSessionTest : public ::testing::Test {
 protected:
  void SetUp() override { host.setConfig(Config{server.url("/ws"), "key-1", ""}); }

  struct Start {
    ClientSettings settings = shortSettings();
    bool idleSource = false;  // false leaves Platform::IdleTime empty
    std::string stored = storedAccount("session-1");
  };

  void start(Start options) {
    Platform platform = host.platform();
    if (!options.idleSource) platform.IdleTime = nullptr;
    client = Client::New(Context::background(), options.stored, std::move(platform), options.settings);
  }
  void start() { start(Start{}); }

  // Connects `attempt` and returns the server's side of the new connection (nullptr, with a
  // test failure, when it did not come).
  std::shared_ptr<FakeWsConnection> connect(const std::string& attempt, const std::string& nickname = "") {
    std::size_t index = server.connectionCount();
    auto connected = client->Connect(attempt, nickname);
    EXPECT_TRUE(connected.has_value()) << connected.error().text();
    if (!connected) return nullptr;
    auto conn = server.waitForConnection(index, kPatience);
    EXPECT_NE(conn, nullptr);
    return conn;
  }

  std::optional<EmittedEvent> waitForEvent(const std::string& attempt, const std::string& event,
                                           std::chrono::milliseconds timeout = kPatience) const {
    return host.waitForEvent([&](const EmittedEvent& e) { return e.session == attempt && e.event == event; },
                             timeout);
  }

  // The texts emitted for `attempt`, in order.
  std::vector<std::string> eventsOf(const std::string& attempt) const {
    std::vector<std::string> out;
    for (const auto& e : host.events()) {
      if (e.session == attempt) out.push_back(e.event);
    }
    return out;
  }

  std::size_t countEvents(const std::string& attempt, const std::string& event) const {
    std::size_t n = 0;
    for (const auto& e : eventsOf(attempt)) n += e == event ? 1 : 0;
    return n;
  }

  // Waits for the connection of `attempt` to report "offline", then a little longer, and checks
  // that it did so exactly once.
  void expectOfflineOnce(const std::string& attempt) {
    ASSERT_TRUE(waitForEvent(attempt, kOffline).has_value()) << "no offline for " << attempt;
    std::this_thread::sleep_for(kQuiet);
    EXPECT_EQ(countEvents(attempt, kOffline), 1u);
  }

  // Declared first so that the client, which uses both, goes first.
  FakeWebSocketServer server;
  FakeHost host;
  std::unique_ptr<Client> client;
};

}  // namespace mervik::test
