/*
 * Runs a scripted HTTP/1.1 server whose accept loop and sessions share one io_context thread. Each
 * session loops through reading a header, looking up a route, reading the body, recording the
 * request and sending the reply, until an error, a closing reply or a deliberate silence ends the
 * loop. Routes, the fallback, the recorded requests and the connection counter are shared with
 * test threads under one mutex, and a condition variable wakes the waits. Session state is touched
 * by the server thread alone, so stopping is posted to that thread, which is then joined.
 */
#include "support/fake_http_server.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <openssl/ssl.h>

#include <array>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <type_traits>

namespace mervik::test {

namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

// Either a ready reply or a handler; the session tries fixed first. With neither set, the request
// gets the 404.
struct Route {
  std::optional<FakeHttpReply> fixed;
  FakeHttpHandler handler;
};

// What a session needs from its server.
struct HttpServerHooks {
  std::function<std::optional<Route>(const std::string& method, const std::string& path)> route;
  std::function<void(const RecordedRequest&)> record;
  std::size_t maxRequestBody = 0;
};

// Takes the lowest hex digit each round and puts it in front: 300 gives c, then 2, then 1, so 12c.
// The do loop makes 0 come out as one digit rather than an empty string.
std::string toHex(std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  do {
    out.insert(out.begin(), kDigits[n % 16]);
    n /= 16;
  } while (n != 0);
  return out;
}

// The reply as bytes on the wire, cut after sendOnlyBodyBytes body bytes when set.
std::string serialize(const FakeHttpReply& reply, bool headRequest) {
  bool noBody = reply.status / 100 == 1 || reply.status == 204 || reply.status == 304;
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " ";
  out += std::string_view(http::obsolete_reason(http::int_to_status(static_cast<unsigned>(reply.status))));
  out += "\r\n";
  for (const auto& h : reply.headers) out += h.name + ": " + h.value + "\r\n";
  if (reply.chunked) {
    if (!reply.headers.has("Transfer-Encoding")) out += "Transfer-Encoding: chunked\r\n";
  } else if (!noBody && !reply.headers.has("Content-Length")) {
    // The full size is announced even for a HEAD request or a body that will be cut: with 10 bytes
    // and a cut at 4, the client is told 10 and receives 4.
    out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  }
  if (reply.closeAfter && !reply.headers.has("Connection")) out += "Connection: close\r\n";
  out += "\r\n";
  if (noBody || headRequest) return out;
  std::string_view body = reply.body;
  bool cut = reply.sendOnlyBodyBytes && *reply.sendOnlyBodyBytes < body.size();
  if (cut) body = body.substr(0, *reply.sendOnlyBodyBytes);
  if (!reply.chunked) return out + std::string(body);
  // Two chunks when there is enough body, so clients see real chunk boundaries.
  std::size_t first = body.size() / 2;
  for (std::string_view piece : {body.substr(0, first), body.substr(first)}) {
    // A chunk of size zero marks the end of a chunked body, so an empty half must be skipped. A
    // 5-byte body gives chunks of 2 and 3; a 1-byte body gives just one chunk.
    if (piece.empty()) continue;
    out += toHex(piece.size()) + "\r\n";
    out += piece;
    out += "\r\n";
  }
  // Without the final chunk the client can tell that the body was cut.
  if (!cut) out += "0\r\n\r\n";
  return out;
}

class HttpSessionBase : public std::enable_shared_from_this<HttpSessionBase> {
 public:
  virtual ~HttpSessionBase() = default;
  virtual void start() = 0;
  virtual void closeNow() = 0;
};

// One connection, over TLS or plain TCP. Each pending operation captures a shared pointer to the
// session, which keeps its buffers and stream alive until the callback has run.
template <bool kTls>
class HttpSession final : public HttpSessionBase {
  using Stream = std::conditional_t<kTls, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;

 public:
  HttpSession(tcp::socket socket, ssl::context* tls, const HttpServerHooks& hooks, std::size_t index)
      : stream_(makeStream(std::move(socket), tls)), timer_(stream_.get_executor()), hooks_(hooks), index_(index) {}

  void start() override {
    if constexpr (kTls) {
      stream_.async_handshake(ssl::stream_base::server, [self = self()](boost::system::error_code ec) {
        if (ec) return self->closeNow();
        self->readHeader();
      });
    } else {
      readHeader();
    }
  }

  void closeNow() override {
    // The flag is needed beside the cancel: a timer callback already queued still runs, and send
    // then sees the closed session.
    closed_ = true;
    timer_.cancel();
    beast::close_socket(beast::get_lowest_layer(stream_));
  }

 private:
  static Stream makeStream(tcp::socket socket, ssl::context* tls) {
    if constexpr (kTls) {
      return Stream(std::move(socket), *tls);
    } else {
      (void)tls;
      return Stream(std::move(socket));
    }
  }

  std::shared_ptr<HttpSession> self() { return std::static_pointer_cast<HttpSession>(shared_from_this()); }

  void readHeader() {
    if (closed_) return;
    // A parser serves one message, so each request gets a new one; buffer_ stays, since it may
    // already hold the start of the next request.
    parser_.emplace();
    parser_->header_limit(64 * 1024);
    parser_->body_limit(hooks_.maxRequestBody);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = self()](boost::system::error_code ec, std::size_t) { self->onHeader(ec); });
  }

  void onHeader(boost::system::error_code ec) {
    if (ec) return closeNow();
    const auto& req = parser_->get();
    method_ = std::string(req.method_string());
    target_ = std::string(req.target());
    path_ = target_.substr(0, target_.find('?'));
    // The route is copied here, so changing it during the request does not affect the answer.
    route_ = hooks_.route(method_, path_);
    bool expectsContinue = false;
    if (auto it = req.find(http::field::expect); it != req.end()) {
      expectsContinue = equalsIgnoreCase(std::string_view(it->value().data(), it->value().size()), "100-continue");
    }
    // A request without a body is complete after its header, so there is nothing to ask the client
    // for.
    if (expectsContinue && !parser_->is_done()) {
      // Only a fixed reply can choose the mode; handlers and unmatched requests get the 100
      // Continue.
      auto mode = route_ && route_->fixed ? route_->fixed->expectContinue : FakeHttpReply::Continue::Send;
      if (mode == FakeHttpReply::Continue::AnswerEarly) {
        record(false);
        FakeHttpReply reply = *route_->fixed;
        // The body was not read, so its bytes could be taken for the next request if the
        // connection were kept.
        reply.closeAfter = true;
        return dispatch(std::move(reply));
      }
      if (mode == FakeHttpReply::Continue::Send) {
        out_ = "HTTP/1.1 100 Continue\r\n\r\n";
        net::async_write(stream_, net::buffer(out_), [self = self()](boost::system::error_code ec2, std::size_t) {
          if (ec2) return self->closeNow();
          self->readBody();
        });
        return;
      }
    }
    readBody();
  }

  void readBody() {
    if (parser_->is_done()) return onBody({});
    http::async_read(stream_, buffer_, *parser_,
                     [self = self()](boost::system::error_code ec, std::size_t) { self->onBody(ec); });
  }

  void onBody(boost::system::error_code ec) {
    // A body that passes the limit during the read is answered without being recorded.
    if (ec == http::error::body_limit) {
      FakeHttpReply tooLarge = FakeHttpReply::text(413, "request body too large");
      tooLarge.closeAfter = true;
      return dispatch(std::move(tooLarge));
    }
    if (ec) return closeNow();
    RecordedRequest request = record(true);
    FakeHttpReply reply;
    if (route_ && route_->fixed) {
      reply = *route_->fixed;
    } else if (route_ && route_->handler) {
      try {
        reply = route_->handler(request);
      } catch (const std::exception& e) {
        // The exception text goes to the client as a 500, and the server thread keeps running.
        reply = FakeHttpReply::text(500, std::string("handler failed: ") + e.what());
      }
    } else {
      reply = FakeHttpReply::text(404, "no route for " + method_ + " " + path_);
    }
    // Follows the client's wish to close, which HTTP/1.0 implies unless it asks for keep-alive.
    if (!parser_->get().keep_alive()) reply.closeAfter = true;
    dispatch(std::move(reply));
  }

  RecordedRequest record(bool withBody) {
    const auto& req = parser_->get();
    RecordedRequest r;
    r.method = method_;
    r.target = target_;
    r.path = path_;
    // /a?x=1 gives the query x=1; without a question mark it stays empty.
    if (auto q = target_.find('?'); q != std::string::npos) r.query = target_.substr(q + 1);
    for (const auto& field : req) r.headers.add(std::string(field.name_string()), std::string(field.value()));
    if (withBody) r.body = req.body();
    r.connection = index_;
    // Recording happens before the reply goes out, so a client that has its answer can count on
    // finding its request recorded.
    hooks_.record(r);
    return r;
  }

  void dispatch(FakeHttpReply reply) {
    switch (reply.kind) {
      case FakeHttpReply::Kind::NeverAnswer:
        return drain();
      case FakeHttpReply::Kind::CloseWithoutAnswer:
        return closeNow();
      case FakeHttpReply::Kind::Answer:
        break;
    }
    if (reply.delay.count() > 0) {
      // Waiting on the timer leaves the thread free for other connections.
      timer_.expires_after(reply.delay);
      timer_.async_wait([self = self(), reply = std::move(reply)](boost::system::error_code ec) mutable {
        if (!ec) self->send(std::move(reply));
      });
      return;
    }
    send(std::move(reply));
  }

  void send(FakeHttpReply reply) {
    if (closed_) return;
    // out_ is a member because the asynchronous write refers to its bytes until it completes.
    out_ = serialize(reply, method_ == "HEAD");
    net::async_write(stream_, net::buffer(out_),
                     [self = self(), reply = std::move(reply)](boost::system::error_code ec, std::size_t) {
                       if (ec) return self->closeNow();
                       if (reply.sendOnlyBodyBytes && reply.sendOnlyBodyBytes < reply.body.size()) {
                         if (reply.stallInsteadOfClose) return self->drain();
                         return self->closeNow();
                       }
                       if (reply.closeAfter) return self->closeNow();
                       // Starting the next header read only after the write keeps replies in
                       // request order.
                       self->readHeader();
                     });
  }

  // Keeps the connection open and silent, reading (and ignoring) whatever still arrives.
  void drain() {
    if (closed_) return;
    // Bytes read here bypass the parser, so a drained connection never returns to serving
    // requests.
    stream_.async_read_some(net::buffer(scratch_), [self = self()](boost::system::error_code ec, std::size_t) {
      if (ec) return self->closeNow();
      self->drain();
    });
  }

  Stream stream_;
  net::steady_timer timer_;
  // A reference into the Impl, which lives until the server thread has been joined.
  const HttpServerHooks& hooks_;
  const std::size_t index_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::string method_;
  std::string target_;
  std::string path_;
  std::optional<Route> route_;
  std::string out_;
  std::array<char, 4096> scratch_{};
  bool closed_ = false;
};

}  // namespace

struct FakeHttpServer::Impl {
  explicit Impl(FakeHttpServerOptions options) {
    hooks.maxRequestBody = options.maxRequestBody;
    hooks.route = [this](const std::string& method, const std::string& path) -> std::optional<Route> {
      std::lock_guard lock(mu);
      // The route is returned by value and the lock released, so a handler runs unlocked and may
      // register routes or read the recorded requests.
      if (auto it = routes.find({method, path}); it != routes.end()) return it->second;
      if (fallback) return Route{std::nullopt, fallback};
      return std::nullopt;
    };
    hooks.record = [this](const RecordedRequest& r) {
      {
        std::lock_guard lock(mu);
        recorded.push_back(r);
      }
      cv.notify_all();
    };
    if (options.tls) {
      tls.emplace(ssl::context::tls_server);
      SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION);
      tls->use_certificate_chain(net::buffer(options.tls->certPem));
      tls->use_private_key(net::buffer(options.tls->keyPem), ssl::context::pem);
    }
    tcp::endpoint where(net::ip::make_address("127.0.0.1"), 0);
    acceptor.open(where.protocol());
    acceptor.bind(where);
    acceptor.listen();
    // Port 0 let the system choose, so the real port is read back here.
    port = acceptor.local_endpoint().port();
    accept();
    // The thread starts last: a failure above throws while there is no running thread to join.
    thread = std::thread([this] { ioc.run(); });
  }

  void accept() {
    acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      // A closed acceptor ends the loop; after other errors accept is armed again.
      if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
      if (!ec) {
        std::size_t index;
        {
          std::lock_guard lock(mu);
          index = accepted++;
        }
        cv.notify_all();
        std::shared_ptr<HttpSessionBase> session;
        if (tls) {
          session = std::make_shared<HttpSession<true>>(std::move(socket), &*tls, hooks, index);
        } else {
          session = std::make_shared<HttpSession<false>>(std::move(socket), nullptr, hooks, index);
        }
        // Held so that stop can close idle and stalled connections too.
        sessions.push_back(session);
        session->start();
      }
      accept();
    });
  }

  // Must be called from a thread other than the server's, since it joins that thread. The flag
  // makes later calls return at once, so the thread is joined only once.
  void stop() {
    {
      std::lock_guard lock(mu);
      if (stopped) return;
      stopped = true;
    }
    net::post(ioc, [this] {
      boost::system::error_code ignored;
      acceptor.close(ignored);
      for (auto& s : sessions) s->closeNow();
      // The work guard would otherwise keep run from returning.
      ioc.stop();
    });
    thread.join();
  }

  // Outlives the io_context: operations still pending there when it is destroyed hold TLS streams.
  std::optional<ssl::context> tls;
  net::io_context ioc{1};
  net::executor_work_guard<net::io_context::executor_type> work{ioc.get_executor()};
  tcp::acceptor acceptor{ioc};
  std::uint16_t port = 0;
  HttpServerHooks hooks;
  std::vector<std::shared_ptr<HttpSessionBase>> sessions;  // server thread only
  std::thread thread;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool stopped = false;
  std::size_t accepted = 0;
  std::map<std::pair<std::string, std::string>, Route> routes;
  FakeHttpHandler fallback;
  std::vector<RecordedRequest> recorded;
};

FakeHttpServer::FakeHttpServer(FakeHttpServerOptions options) {
  try {
    impl_ = std::make_unique<Impl>(std::move(options));
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("fake HTTP server: ") + e.what());
  }
}

FakeHttpServer::~FakeHttpServer() { stop(); }

std::uint16_t FakeHttpServer::port() const { return impl_->port; }

std::string FakeHttpServer::url(std::string_view pathAndQuery) const {
  std::string out = impl_->tls ? "https://127.0.0.1:" : "http://127.0.0.1:";
  out += std::to_string(impl_->port);
  out += pathAndQuery;
  return out;
}

void FakeHttpServer::on(std::string method, std::string path, FakeHttpReply reply) {
  std::lock_guard lock(impl_->mu);
  // Assigning a whole Route drops an earlier reply or handler for the same key.
  impl_->routes[{std::move(method), std::move(path)}] = Route{std::move(reply), nullptr};
}

void FakeHttpServer::on(std::string method, std::string path, FakeHttpHandler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->routes[{std::move(method), std::move(path)}] = Route{std::nullopt, std::move(handler)};
}

void FakeHttpServer::setFallback(FakeHttpHandler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->fallback = std::move(handler);
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->recorded;
}

std::size_t FakeHttpServer::requestCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->recorded.size();
}

bool FakeHttpServer::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  // The result is the condition itself, so a count reached right at the deadline still gives true.
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->recorded.size() >= count; });
}

std::size_t FakeHttpServer::connectionCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}

bool FakeHttpServer::waitForConnections(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->accepted >= count; });
}

void FakeHttpServer::stop() { impl_->stop(); }

}  // namespace mervik::test
