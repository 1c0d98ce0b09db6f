#pragma once
// One HTTP/1.1 connection of HttpServer over a plain or TLS stream. Every asynchronous step
// completes into a member function of the same signature through bind_front_handler, so each
// composed Beast operation is instantiated once per stream type.

#include <algorithm>
#include <array>
#include <span>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "net/detail/http_server_impl.hpp"

namespace mervik::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

inline constexpr std::size_t kHttpChunkBytes = 64 * 1024;
// How long a refused connection keeps reading (and discarding) after our answer, so the client
// sees the answer rather than a reset.
inline constexpr auto kHttpLingerTime = std::chrono::seconds(1);

// The peer sent something that is not HTTP (as opposed to closing, resetting or timing out).
inline bool isMalformedHttp(const beast::error_code& ec) {
  return ec.category() == beast::error_code(http::error::bad_method).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

inline bool bodylessStatus(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

bool validHttpFieldName(std::string_view s);
bool validHttpFieldValue(std::string_view s);

template <typename Stream>
class HttpSession final : public HttpSessionBase, public std::enable_shared_from_this<HttpSession<Stream>> {
 public:
  template <typename... StreamArgs>
  HttpSession(HttpServer::Impl& server, StreamArgs&&... args)
      : server_(server), stream_(std::forward<StreamArgs>(args)...) {}

  ~HttpSession() override {
    std::lock_guard lock(server_.sessionsMu);
    server_.sessions.erase(this);
  }

  // Registers with the server and starts reading (after the TLS handshake, if any).
  void run(std::string peerAddress, std::uint16_t peerPort, bool tls) {
    peerAddress_ = std::move(peerAddress);
    peerPort_ = peerPort;
    {
      std::lock_guard lock(server_.sessionsMu);
      server_.sessions.emplace(this, std::weak_ptr<HttpSessionBase>(this->shared_from_this()));
    }
    if (tls) {
      lowest().expires_after(server_.options.headerTimeLimit);
      handshake();
      return;
    }
    readHeader();
  }

  void closeNow() override {
    closed_ = true;
    beast::error_code ec;
    lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
    lowest().close();
  }

  // Defined per stream type: the TLS handshake, then readHeader(); nothing for plain TCP.
  void handshake();

  void readHeader() {
    if (closed_ || server_.stopping) return closeNow();
    parser_.emplace();
    request_ = HttpServerRequest{};
    version_ = 11;
    parser_->header_limit(static_cast<std::uint32_t>(server_.options.maxHeaderBytes));
    // The route's limit applies once the route is known; Beast's default would refuse large
    // declared lengths while still reading the header.
    parser_->body_limit(boost::none);
    forceClose_ = false;
    lowest().expires_after(server_.options.headerTimeLimit);
    http::async_read_header(stream_, buffer_, *parser_, bind(&HttpSession::onHeader));
  }

 private:
  using Parser = http::request_parser<http::vector_body<std::uint8_t>>;
  using Step = void (HttpSession::*)(beast::error_code, std::size_t);

  auto bind(Step step) { return beast::bind_front_handler(step, this->shared_from_this()); }

  beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

  void onHeader(beast::error_code ec, std::size_t) {
    if (ec) {
      if (ec == http::error::header_limit) return refuse(431, "the request header is too large\n");
      if (ec == http::error::body_limit) return refuse(413, "the request body is too large\n");
      if (isMalformedHttp(ec)) return refuse(400, "malformed request\n");
      return closeNow();  // closed, reset, timed out or stopped
    }
    auto& req = parser_->get();
    version_ = req.version();
    request_.method = std::string(req.method_string());
    request_.target = std::string(req.target());
    request_.peerAddress = peerAddress_;
    request_.peerPort = peerPort_;
    for (const auto& field : req) request_.headers.add(std::string(field.name_string()), std::string(field.value()));
    if (!parseTarget()) return refuse(400, "malformed request target\n");

    std::string allowed;
    route_ = server_.findRoute(request_.method, request_.path, allowed);
    const bool hasBody = parser_->chunked() || parser_->content_length().value_or(0) > 0;
    if (route_ == nullptr) {
      // The body is not read, so the connection cannot carry another request after it.
      if (hasBody) forceClose_ = true;
      keepAlive_ = req.keep_alive();
      if (allowed.empty()) return write(prepareResponse(HttpServerResponse::text(404, "not found\n")));
      auto p = prepareResponse(HttpServerResponse::text(405, "method not allowed\n"));
      p.headers.add("Allow", allowed);
      return write(std::move(p));
    }
    const auto limit = route_->options.maxBodyBytes;
    if (parser_->content_length() && *parser_->content_length() > limit) {
      return refuse(413, "the request body is too large\n");
    }
    parser_->body_limit(limit);
    if (hasBody && version_ >= 11 && equalsIgnoreCase(req[http::field::expect], "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      lowest().expires_after(server_.options.bodyTimeLimit);
      asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                        bind(&HttpSession::onContinueSent));
      return;
    }
    readBody();
  }

  void onContinueSent(beast::error_code ec, std::size_t) {
    if (ec) return closeNow();
    readBody();
  }

  bool parseTarget() {
    std::string_view target = request_.target;
    auto view = target.starts_with("/") ? boost::urls::parse_origin_form(target)
                                          : boost::urls::parse_absolute_uri(target);
    if (!view) return false;
    request_.path = view->path();
    if (request_.path.empty()) request_.path = "/";
    for (auto param : view->params()) request_.query.emplace_back(param.key, param.value);
    return true;
  }

  void readBody() {
    if (parser_->is_done()) return onBody({}, 0);
    lowest().expires_after(server_.options.bodyTimeLimit);
    http::async_read(stream_, buffer_, *parser_, bind(&HttpSession::onBody));
  }

  void onBody(beast::error_code ec, std::size_t) {
    if (ec) {
      if (ec == http::error::body_limit) return refuse(413, "the request body is too large\n");
      if (isMalformedHttp(ec)) return refuse(400, "malformed request body\n");
      return closeNow();
    }
    auto& req = parser_->get();
    keepAlive_ = req.keep_alive();
    request_.body = std::move(req.body());
    dispatch();
  }

  // Runs the handler on the worker pool, then writes its answer back on the I/O thread.
  void dispatch() {
    auto self = this->shared_from_this();
    asio::post(*server_.workers, [self] {
      HttpServerResponse response;
      try {
        response = self->route_->handler(self->server_.ctx, self->request_);
      } catch (const std::exception&) {
        response = HttpServerResponse::text(500, "internal error\n");
      }
      auto prepared = std::make_shared<PreparedResponse>(prepareResponse(std::move(response)));
      asio::post(self->server_.ioc, [self, prepared] { self->write(std::move(*prepared)); });
    });
  }

  bool keepAlive() const { return keepAlive_ && !forceClose_ && !server_.stopping; }

  void write(PreparedResponse p) {
    if (closed_) return;
    serializer_.reset();
    response_.emplace();
    auto& m = *response_;
    m.version(version_ == 10 ? 10 : 11);
    m.result(static_cast<unsigned>(p.status));
    for (const auto& h : p.headers) {
      if (equalsIgnoreCase(h.name, "Content-Length") || equalsIgnoreCase(h.name, "Transfer-Encoding") ||
          equalsIgnoreCase(h.name, "Connection")) {
        continue;  // the server decides the framing
      }
      if (validHttpFieldName(h.name) && validHttpFieldValue(h.value)) m.insert(h.name, h.value);
    }
    const bool head = request_.method == "HEAD";
    const bool streaming = p.streamed && !head && !bodylessStatus(p.status);
    if (p.streamed && !p.length && version_ == 10 && streaming) {
      forceClose_ = true;  // no chunked encoding in HTTP/1.0: the body ends with the connection
    }
    m.keep_alive(keepAlive());
    auto& body = m.body();
    body.data = nullptr;
    body.size = 0;
    body.more = false;
    memory_.clear();
    generator_ = nullptr;
    remaining_.reset();
    onSent_ = std::move(p.onSent);
    if (head || bodylessStatus(p.status)) {
      std::optional<std::uint64_t> length = p.streamed ? p.length : std::optional<std::uint64_t>(p.memory.size());
      if (head && !bodylessStatus(p.status) && length) m.content_length(*length);
    } else if (!streaming) {
      memory_ = std::move(p.memory);
      m.content_length(memory_.size());
      if (!memory_.empty()) {
        body.data = memory_.data();
        body.size = memory_.size();
      }
    } else {
      if (p.length) {
        m.content_length(*p.length);
      } else if (version_ != 10) {
        m.chunked(true);
      }
      body.more = true;
      generator_ = std::move(p.generator);
      remaining_ = p.length;
      chunk_.resize(kHttpChunkBytes);
    }
    serializer_.emplace(m);
    lowest().expires_after(server_.options.bodyTimeLimit);
    http::async_write(stream_, *serializer_, bind(streaming ? &HttpSession::onChunkWritten : &HttpSession::onWritten));
  }

  // Asks the generator for the next piece on a worker thread; writes it on the I/O thread.
  void nextChunk() {
    if (closed_) return;
    if (remaining_ && *remaining_ == 0) return finishStream();
    std::size_t want = remaining_ ? static_cast<std::size_t>(std::min<std::uint64_t>(*remaining_, chunk_.size()))
                                  : chunk_.size();
    auto self = this->shared_from_this();
    asio::post(*server_.workers, [self, want] {
      auto got = self->generator_(std::span<std::uint8_t>(self->chunk_.data(), want));
      std::optional<std::size_t> n;
      if (got && *got <= want) n = *got;
      asio::post(self->server_.ioc, [self, n] { self->writeChunk(n); });
    });
  }

  void writeChunk(std::optional<std::size_t> n) {
    if (closed_) return;
    // A failed generator, or one that ends before its declared length, leaves a body the
    // client cannot complete: cutting the connection is the only honest signal left.
    if (!n) return closeNow();
    if (*n == 0) {
      if (remaining_ && *remaining_ > 0) return closeNow();
      return finishStream();
    }
    if (remaining_) *remaining_ -= *n;
    auto& body = response_->body();
    body.data = chunk_.data();
    body.size = *n;
    body.more = true;
    lowest().expires_after(server_.options.bodyTimeLimit);
    http::async_write(stream_, *serializer_, bind(&HttpSession::onChunkWritten));
  }

  void onChunkWritten(beast::error_code ec, std::size_t) {
    if (ec && ec != http::error::need_buffer) return closeNow();
    nextChunk();
  }

  void finishStream() {
    auto& body = response_->body();
    body.data = nullptr;
    body.size = 0;
    body.more = false;
    generator_ = nullptr;
    lowest().expires_after(server_.options.bodyTimeLimit);
    http::async_write(stream_, *serializer_, bind(&HttpSession::onWritten));
  }

  void onWritten(beast::error_code ec, std::size_t) {
    if (ec && ec != http::error::need_buffer) return closeNow();
    serializer_.reset();
    response_.reset();
    memory_.clear();
    if (auto sent = std::exchange(onSent_, nullptr)) sent();
    if (!keepAlive()) return lingerClose();
    readHeader();
  }

  // Answers with an error and closes the connection (the rest of the request is not read).
  void refuse(int status, std::string_view text) {
    forceClose_ = true;
    keepAlive_ = false;
    write(prepareResponse(HttpServerResponse::text(status, text)));
  }

  void lingerClose() {
    if (closed_) return;
    beast::error_code ec;
    lowest().socket().shutdown(tcp::socket::shutdown_send, ec);
    lowest().expires_after(kHttpLingerTime);
    lowest().async_read_some(asio::buffer(drainBuffer_), bind(&HttpSession::onDrained));
  }

  void onDrained(beast::error_code ec, std::size_t) {
    if (ec || closed_) return closeNow();
    lowest().async_read_some(asio::buffer(drainBuffer_), bind(&HttpSession::onDrained));
  }

  HttpServer::Impl& server_;
  Stream stream_;
  beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  HttpServerRequest request_;
  const HttpRoute* route_ = nullptr;
  std::string peerAddress_;
  std::uint16_t peerPort_ = 0;
  unsigned version_ = 11;
  bool keepAlive_ = false;
  bool forceClose_ = false;
  bool closed_ = false;

  std::optional<http::response<http::buffer_body>> response_;
  std::optional<http::response_serializer<http::buffer_body>> serializer_;
  Bytes memory_;
  HttpBodyGenerator generator_;
  std::function<void()> onSent_;
  std::optional<std::uint64_t> remaining_;
  std::vector<std::uint8_t> chunk_;
  std::array<char, 4096> drainBuffer_{};
};

// The peer's address and port as text, or nullopt when the socket is already gone.
inline std::optional<std::pair<std::string, std::uint16_t>> peerOf(const tcp::socket& socket) {
  beast::error_code ec;
  auto peer = socket.remote_endpoint(ec);
  if (ec) return std::nullopt;
  return std::make_pair(peer.address().to_string(), peer.port());
}

}  // namespace mervik::detail
