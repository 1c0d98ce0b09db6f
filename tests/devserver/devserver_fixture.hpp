#pragma once
// Shared support for the devserver tests: a server on a system-chosen loopback port with the
// control API, an HTTP helper with JSON bodies, and a chat client that collects the server's
// events on a reader thread so tests can wait for one with a time limit.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "devserver/chat/chat_service.hpp"
#include "devserver/dev_server.hpp"
#include "devserver/json_util.hpp"
#include "net/http_client.hpp"
#include "net/websocket_client.hpp"
#include "util/json.hpp"

namespace mervik::test {

using namespace std::chrono_literals;
namespace json = boost::json;

// Generous for what must happen on a loaded two-core machine; short only where nothing may happen.
inline constexpr auto kPatience = 10s;
inline constexpr auto kQuiet = 300ms;

struct HttpResult {
  int status = 0;
  HttpHeaders headers;
  std::string body;
  json::object object() const {
    auto parsed = devserver::parseObject(body);
    return parsed ? *parsed : json::object{};
  }
};

inline std::string str(const json::object& o, std::string_view key) { return devserver::getString(o, key); }

// Sends requests to one server.
class Http {
 public:
  explicit Http(std::string origin) : origin_(std::move(origin)), client_(options()) {}

  HttpResult send(const std::string& method, const std::string& path, const std::string& body = {},
                  const HttpHeaders& headers = {}) {
    HttpRequest request;
    request.method = method;
    request.url = origin_ + path;
    request.headers = headers;
    request.maxResponseBytes = 128 * 1024 * 1024;
    if (!body.empty() || method == "POST" || method == "PUT") {
      request.body = toBytes(body);
      if (!request.headers.has("Content-Type")) request.headers.set("Content-Type", "application/json");
    }
    auto response = client_.send(Context::background(), std::move(request));
    EXPECT_TRUE(response.has_value()) << method << " " << path << ": " << (response ? "" : response.error().text());
    if (!response) return {};
    return {response->status, response->headers, std::string(response->text())};
  }
  HttpResult post(const std::string& path, const json::object& body, const HttpHeaders& headers = {}) {
    return send("POST", path, serializeJson(body), headers);
  }
  HttpResult get(const std::string& path, const HttpHeaders& headers = {}) { return send("GET", path, {}, headers); }

  static HttpHeaders bearer(const std::string& token) { return HttpHeaders{{"Authorization", "Bearer " + token}}; }

 private:
  static HttpClientOptions options() {
    HttpClientOptions o;
    o.proxy = ProxyMode::None;
    o.timeLimit = 20s;
    return o;
  }
  std::string origin_;
  HttpClient client_;
};

// One chat connection with its events collected in arrival order.
class ChatClient {
 public:
  // Connects to "<chatUrl>/account" with the session token (and a nickname); nullptr (with the
  // handshake status in `status`) when refused.
  static std::unique_ptr<ChatClient> connect(const std::string& chatUrl, const std::string& token,
                                             const std::string& name = {}, int* status = nullptr,
                                             HttpHeaders extra = {}, const std::string& query = {}) {
    WebSocketOptions options;
    options.headers = std::move(extra);
    options.headers.set("X-Mervik-Session", token);
    options.headers.set("X-Mervik-Device", "test%20device");
    options.handshakeTimeout = 10s;
    HandshakeResponse response;
    std::string url = chatUrl + "/account?name=" + name + (query.empty() ? "" : "&" + query);
    auto ws = WebSocketClient::connect(Context::background(), url, options, &response);
    if (status != nullptr) *status = response.status;
    if (!ws) return nullptr;
    return std::unique_ptr<ChatClient>(new ChatClient(std::move(*ws)));
  }

  ~ChatClient() {
    ws_->abort();
    reader_.join();
  }

  const HandshakeResponse& handshake() const { return ws_->handshakeResponse(); }

  void send(const json::object& command) {
    auto r = ws_->writeText(serializeJson(command), 5s);
    ASSERT_TRUE(r.has_value()) << r.error().text();
  }
  void sendRaw(std::string_view text) { (void)ws_->writeText(text, 5s); }

  // The first not yet taken event of `type` that `match` accepts, waiting up to `patience`;
  // events before it stay available to later waits.
  std::optional<json::object> waitFor(const std::string& type,
                                      const std::function<bool(const json::object&)>& match = {},
                                      std::chrono::milliseconds patience = kPatience) {
    std::unique_lock lock(mu_);
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
      if (auto found = takeLocked(type, match)) return found;
      if (ended_ || cv_.wait_until(lock, deadline) == std::cv_status::timeout) return takeLocked(type, match);
    }
  }
  // Waits for `type` and fails the test when it does not come.
  json::object expect(const std::string& type, const std::function<bool(const json::object&)>& match = {}) {
    auto e = waitFor(type, match);
    EXPECT_TRUE(e.has_value()) << "no \"" << type << "\" event arrived";
    return e.value_or(json::object{});
  }
  // The newest "state" (waiting for one that `match` accepts); older ones are dropped.
  json::object state(const std::function<bool(const json::object&)>& match = {}) {
    json::object latest = expect("state", match);
    while (auto next = waitFor("state", match, 0ms)) latest = std::move(*next);
    return latest;
  }
  void dropEvents() {
    std::lock_guard lock(mu_);
    events_.clear();
  }
  // True once the connection has ended; waits up to `patience`.
  bool waitEnded(std::chrono::milliseconds patience = kPatience) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, patience, [this] { return ended_; });
  }
  std::uint16_t closeCode() const { return ws_->closeCode(); }

 private:
  explicit ChatClient(std::unique_ptr<WebSocketClient> ws) : ws_(std::move(ws)) {
    reader_ = std::thread([this] {
      for (;;) {
        auto text = ws_->read();
        std::lock_guard lock(mu_);
        if (!text) {
          ended_ = true;
          cv_.notify_all();
          return;
        }
        if (auto o = devserver::parseObject(*text)) events_.push_back(std::move(*o));
        cv_.notify_all();
      }
    });
  }

  // Takes the first matching event. "state" events are snapshots: the ones before it are stale
  // and go too.
  std::optional<json::object> takeLocked(const std::string& type, const std::function<bool(const json::object&)>& match) {
    for (auto it = events_.begin(); it != events_.end(); ++it) {
      if (str(*it, "type") != type || (match && !match(*it))) continue;
      json::object found = std::move(*it);
      auto end = std::next(it);
      if (type == "state") {
        events_.erase(std::remove_if(events_.begin(), end, [](const json::object& e) { return str(e, "type") == "state"; }),
                      end);
      } else {
        events_.erase(it);
      }
      return found;
    }
    return std::nullopt;
  }

  std::unique_ptr<WebSocketClient> ws_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<json::object> events_;
  bool ended_ = false;
};

// A devserver with the control API on a system-chosen port, in memory.
class DevServerFixture : public ::testing::Test {
 protected:
  void SetUp() override { startServer(); }
  void TearDown() override { stopServer(); }

  void startServer(devserver::DevServerOptions options = {}) {
    options.testApi = true;
    mervik::WebListenerOptions listener;
    listener.headerTimeLimit = 3s;
    server_ = std::make_unique<devserver::DevServer>(options, listener);
    auto started = server_->start();
    ASSERT_TRUE(started.has_value()) << started.error().text();
    http_ = std::make_unique<Http>(server_->origin());
  }
  void stopServer() {
    http_.reset();
    if (server_) server_->stop();
    server_.reset();
  }

  struct Account {
    std::string id;
    std::string email;
    std::string token;
    std::string memberId;
    std::string friendId;
  };
  // A website account (and, with a name, its chat user) with a sign-in token.
  Account account(const std::string& email, const std::string& name = {},
                  const std::string& password = "correct horse battery") {
    json::object body{{"email", email}, {"password", password}};
    if (!name.empty()) body["name"] = name;
    auto r = http().post("/control/accounts", body);
    EXPECT_EQ(r.status, 200) << r.body;
    auto o = r.object();
    return {str(o, "id"), email, str(o, "token"), str(o, "memberId"), str(o, "friendId")};
  }
  void befriend(const Account& a, const Account& b) {
    EXPECT_EQ(http().post("/control/friendships", {{"a", a.id}, {"b", b.id}}).status, 200);
  }
  // The last code mailed to `to`.
  std::string mailedCode(const std::string& to) {
    auto list = http().get("/control/mail?to=" + to).object();
    auto it = list.find("mail");
    if (it == list.end() || !it->value().is_array() || it->value().get_array().empty()) return {};
    return str(it->value().get_array().back().get_object(), "code");
  }
  std::unique_ptr<ChatClient> chat(const Account& a, const std::string& name = {}) {
    auto c = ChatClient::connect(server_->chatUrl(), a.token, name);
    EXPECT_NE(c, nullptr);
    return c;
  }

  Http& http() { return *http_; }
  devserver::DevServer& server() { return *server_; }

 private:
  std::unique_ptr<devserver::DevServer> server_;
  std::unique_ptr<Http> http_;
};

// Members of `o` named `key` that are arrays of objects.
inline std::vector<json::object> objects(const json::object& o, std::string_view key) {
  std::vector<json::object> out;
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_array()) return out;
  for (const auto& v : it->value().get_array()) {
    if (v.is_object()) out.push_back(v.get_object());
  }
  return out;
}

inline std::optional<json::object> findById(const std::vector<json::object>& list, const std::string& id,
                                            std::string_view key = "id") {
  for (const auto& o : list) {
    if (str(o, key) == id) return o;
  }
  return std::nullopt;
}

}  // namespace mervik::test
