#pragma once
// Drives a bridge server the way a browser does: the launch exchange, cookie-bearing requests
// and the bridge socket.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "net/http_client.hpp"
#include "net/websocket_client.hpp"
#include "util/context.hpp"

namespace mervik::test {

class BridgeBrowser {
 public:
  // `origin` is "http://127.0.0.1:<port>".
  explicit BridgeBrowser(std::string origin) : origin_(std::move(origin)), http_(options()) {}

  const std::string& origin() const { return origin_; }
  std::string host() const { return origin_.substr(std::string("http://").size()); }

  Result<HttpResponse> get(const std::string& pathOrUrl, HttpHeaders headers = {}, std::string method = "GET") {
    HttpRequest request;
    request.method = std::move(method);
    request.url = pathOrUrl.starts_with("http") ? pathOrUrl : origin_ + pathOrUrl;
    request.headers = std::move(headers);
    return http_.send(Context::background(), std::move(request));
  }

  // Opens the launch URL and keeps the cookie it sets; "" when none was set.
  std::string launch(const std::string& launchUrl) {
    auto response = get(launchUrl);
    if (!response || response->status != 200) return "";
    auto setCookie = response->headers.get("Set-Cookie");
    if (!setCookie) return "";
    cookie_ = std::string(setCookie->substr(0, setCookie->find(';')));
    return std::string(*setCookie);
  }

  const std::string& cookie() const { return cookie_; }
  // Largest message the bridge sockets opened from now on take from the server.
  void setMaxMessageSize(std::size_t bytes) { maxMessageSize_ = bytes; }
  HttpHeaders withCookie() const { return cookie_.empty() ? HttpHeaders{} : HttpHeaders{{"Cookie", cookie_}}; }

  Result<std::unique_ptr<WebSocketClient>> bridge(HttpHeaders headers, HandshakeResponse* response = nullptr) {
    WebSocketOptions options;
    options.headers = std::move(headers);
    options.handshakeTimeout = std::chrono::seconds(5);
    options.readTimeout = std::chrono::seconds(5);
    options.maxMessageSize = maxMessageSize_;
    return WebSocketClient::connect(Context::background(), "ws://" + host() + "/bridge", options, response);
  }
  // The bridge with the session cookie and the page's own origin.
  Result<std::unique_ptr<WebSocketClient>> bridge() {
    HttpHeaders headers = withCookie();
    headers.add("Origin", origin_);
    return bridge(std::move(headers));
  }

 private:
  static HttpClientOptions options() {
    HttpClientOptions o;
    o.proxy = ProxyMode::None;
    o.timeLimit = std::chrono::seconds(5);
    return o;
  }

  std::string origin_;
  HttpClient http_;
  std::string cookie_;
  std::size_t maxMessageSize_ = WebSocketOptions{}.maxMessageSize;
};

}  // namespace mervik::test
