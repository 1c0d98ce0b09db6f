#include "net/websocket_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace mervik {

const Error errWsHandshakeRefused("websocket: the server refused the upgrade");
const Error errWsHandshakeTimeout("websocket: the handshake took too long");
const Error errWsTlsVerification("websocket: the server's certificate is not trusted");
const Error errWsConnectFailed("websocket: cannot connect");
const Error errWsReadTimeout("websocket: the server went silent");
const Error errWsMessageTooLarge("websocket: the server sent a message that is too large");
const Error errWsClosed("websocket: the connection was closed");
const Error errWsConnectionLost("websocket: the connection was lost");
const Error errWsProtocol("websocket: the server broke the protocol");
const Error errWsWriteTimeout("websocket: sending took too long");
const Error errWsAborted("websocket: the connection was aborted");

namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
using MessageBuffer = net::dynamic_string_buffer<char, std::char_traits<char>, std::allocator<char>>;

// Waiting this long for the server's answer to the close frame sent on destruction.
constexpr std::chrono::milliseconds kDestroyCloseTimeout{1000};
constexpr std::size_t kMaxControlPayload = 125;
constexpr std::size_t kMaxCloseReason = 123;

// The first chunk of each message goes into the string's inline storage, so a message costs at
// most one heap allocation: by the second chunk the frame header says how large it is.
const std::size_t kInlineChunk = std::string().capacity();

struct Endpoint {
  bool tls = false;
  std::string host;        // for resolving, SNI and certificate checks (no brackets)
  bool hostIsIp = false;
  std::string port;
  std::string hostHeader;  // as the Host field ("[::1]:8080")
  std::string target;      // path and query
};

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

Result<Endpoint> parseEndpoint(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return fail("websocket: not a valid URL: " + std::string(url));
  const boost::urls::url_view& u = *parsed;
  Endpoint ep;
  std::string scheme = lowerAscii(u.scheme());
  if (scheme == "wss") {
    ep.tls = true;
  } else if (scheme != "ws") {
    return fail("websocket: the URL must start with ws:// or wss://: " + std::string(url));
  }
  if (u.has_userinfo()) return fail("websocket: the URL must not carry user information");
  if (u.has_fragment()) return fail("websocket: the URL must not have a fragment");
  switch (u.host_type()) {
    case boost::urls::host_type::name:
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::ipv6:
      break;
    default:
      return fail("websocket: the URL has no usable host: " + std::string(url));
  }
  ep.host = u.host_address();
  if (ep.host.empty()) return fail("websocket: the URL has no host: " + std::string(url));
  boost::system::error_code addrEc;
  net::ip::make_address(ep.host, addrEc);
  ep.hostIsIp = !addrEc;
  const std::string defaultPort = ep.tls ? "443" : "80";
  ep.port = defaultPort;
  if (u.has_port()) {
    std::string port(u.port());
    bool digits = !port.empty() && port.size() <= 5 && std::all_of(port.begin(), port.end(), [](char c) {
      return c >= '0' && c <= '9';
    });
    if (!digits || std::stoi(port) < 1 || std::stoi(port) > 65535) {
      return fail("websocket: the URL has an invalid port: " + std::string(url));
    }
    ep.port = port;
  }
  ep.hostHeader = std::string(u.encoded_host_and_port().data(), u.encoded_host_and_port().size());
  if (u.has_port() && ep.port == defaultPort) ep.hostHeader = std::string(u.encoded_host());
  ep.target = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) {
    ep.target += '?';
    ep.target += u.encoded_query();
  }
  return ep;
}

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

Result<void> checkHeaders(const HttpHeaders& headers) {
  for (const auto& h : headers) {
    if (h.name.empty() || !std::all_of(h.name.begin(), h.name.end(), isTokenChar)) {
      return fail("websocket: invalid request header name \"" + h.name + "\"");
    }
    if (h.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return fail("websocket: invalid value for request header " + h.name);
    }
  }
  return {};
}

bool isSendableCloseCode(std::uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

std::string describeClose(std::uint16_t code, std::string_view reason) {
  std::string text = "websocket: the connection was closed (code " + std::to_string(code);
  if (!reason.empty()) {
    text += ": ";
    text += reason;
  }
  text += ")";
  return text;
}

struct WriteJob {
  enum class Kind { Text, Ping, Close };
  Kind kind = Kind::Text;
  std::string payload;  // the message, the ping payload or the close reason
  std::uint16_t code = 0;
  // Guarded by Impl::mu_.
  bool started = false;
  bool cancelled = false;
  bool done = false;
  std::optional<Error> error;
};

}  // namespace

struct WebSocketClient::Impl {
  Impl(Endpoint endpoint, const WebSocketOptions& options)
      : endpoint_(std::move(endpoint)),
        headers_(options.headers),
        handshakeTimeout_(options.handshakeTimeout),
        maxMessageSize_(options.maxMessageSize),
        readTimeout_(options.readTimeout),
        onPing_(options.onPing),
        onPong_(options.onPong) {}

  ~Impl() { shutdown(); }

  // Builds the stream (and the TLS context for wss) and starts the internal thread.
  Result<void> init(const WebSocketOptions& options) {
    if (endpoint_.tls) {
      tls_.emplace(ssl::context::tls_client);
      SSL_CTX_set_min_proto_version(tls_->native_handle(), TLS1_2_VERSION);
      tls_->set_verify_mode(ssl::verify_peer);
      boost::system::error_code ec;
      if (options.trustedRootsPem) {
        tls_->add_certificate_authority(net::buffer(*options.trustedRootsPem), ec);
        if (ec) return fail("websocket: the trusted roots are not valid PEM certificates");
      } else {
        tls_->set_default_verify_paths(ec);
        if (ec) return fail("websocket: cannot load the system's trusted roots: " + ec.message());
      }
      secure_ = std::make_unique<TlsWs>(ioc_, *tls_);
    } else {
      plain_ = std::make_unique<PlainWs>(ioc_);
    }
    thread_ = std::thread([this] { runLoop(); });
    return {};
  }

  template <typename F>
  decltype(auto) withWs(F&& f) {
    if (secure_) return f(*secure_);
    return f(*plain_);
  }

  void runLoop() {
    for (;;) {
      try {
        ioc_.run();
        return;
      } catch (const std::exception& e) {
        failConnection(Error(std::string("websocket: internal failure: ") + e.what(), errWsConnectionLost));
      } catch (...) {
        failConnection(Error("websocket: internal failure", errWsConnectionLost));
      }
    }
  }

  // ---- ending ---------------------------------------------------------------------------

  // Records the error that ends the connection (the first one wins) and wakes every waiter.
  // `closeNow` = false lets a closing handshake in progress finish by itself.
  void failConnection(Error err, bool closeNow = true) {
    {
      std::lock_guard lock(mu_);
      if (failure_) return;
      failure_ = std::move(err);
    }
    cv_.notify_all();
    if (closeNow) net::post(ioc_, [this] { closeTransport(); });
  }

  bool ended() {
    std::lock_guard lock(mu_);
    return failure_.has_value();
  }

  // Internal thread: stops every timer and operation and fails the writes still queued.
  void closeTransport() {
    handshakeTimer_.cancel();
    readTimer_.cancel();
    readActive_ = false;
    resolver_.cancel();
    withWs([](auto& ws) { beast::close_socket(beast::get_lowest_layer(ws)); });
    std::deque<std::shared_ptr<WriteJob>> queued;
    queued.swap(writeQueue_);
    {
      std::lock_guard lock(mu_);
      for (auto& job : queued) {
        job->done = true;
        job->error = failure_.value_or(errWsConnectionLost);
      }
    }
    cv_.notify_all();
  }

  void shutdown() {
    if (!thread_.joinable()) return;
    ctxHook_.reset();
    bool open;
    {
      std::lock_guard lock(mu_);
      open = connected_ && !failure_;
    }
    if (open) (void)submit(WriteJob::Kind::Close, "", 1000, kDestroyCloseTimeout);
    failConnection(errWsAborted);
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return callers_ == 0; });
    }
    net::post(ioc_, [this] {
      closeTransport();
      ioc_.stop();
    });
    thread_.join();
  }

  // Counts the public calls in progress, so destruction waits until they have left.
  struct CallScope {
    explicit CallScope(Impl& impl) : impl(impl) {
      std::lock_guard lock(impl.mu_);
      ++impl.callers_;
    }
    ~CallScope() {
      std::lock_guard lock(impl.mu_);
      --impl.callers_;
      impl.cv_.notify_all();  // under the lock: the destructor may free cv_ once it sees zero
    }
    Impl& impl;
  };

  // ---- connecting -----------------------------------------------------------------------

  Result<void> connect(const Context& ctx) {
    ctxHook_ = ctx.onDone([this, ctx] {
      failConnection(Error::wrap("websocket connection ended", ctx.err().value_or(errCanceled)));
    });
    net::post(ioc_, [this] { startConnect(); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return connected_ || failure_.has_value(); });
    if (failure_) return fail(*failure_);
    return {};
  }

  void startConnect() {
    handshakeTimer_.expires_after(handshakeTimeout_);
    handshakeTimer_.async_wait([this](boost::system::error_code ec) {
      if (ec) return;
      {
        std::lock_guard lock(mu_);
        if (connected_) return;
      }
      failConnection(Error("websocket: no connection to " + endpoint_.hostHeader + " within " +
                               std::to_string(handshakeTimeout_.count()) + " ms",
                           errWsHandshakeTimeout));
    });
    if (endpoint_.hostIsIp) {
      tcp::endpoint where(net::ip::make_address(endpoint_.host),
                          static_cast<unsigned short>(std::stoi(endpoint_.port)));
      withWs([&](auto& ws) {
        beast::get_lowest_layer(ws).async_connect(where, [this](boost::system::error_code ec) { onTcpConnected(ec); });
      });
      return;
    }
    resolver_.async_resolve(endpoint_.host, endpoint_.port,
                            [this](boost::system::error_code ec, tcp::resolver::results_type results) {
                              if (ended()) return;
                              if (ec) {
                                failConnection(Error("websocket: cannot resolve " + endpoint_.host + ": " + ec.message(),
                                                     errWsConnectFailed));
                                return;
                              }
                              withWs([&](auto& ws) {
                                beast::get_lowest_layer(ws).async_connect(
                                    results, [this](boost::system::error_code ec2, const tcp::endpoint&) {
                                      onTcpConnected(ec2);
                                    });
                              });
                            });
  }

  void onTcpConnected(boost::system::error_code ec) {
    if (ended()) return;
    if (ec) {
      failConnection(Error("websocket: cannot connect to " + endpoint_.hostHeader + ": " + ec.message(),
                           errWsConnectFailed));
      return;
    }
    withWs([](auto& ws) {
      boost::system::error_code ignored;
      beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true), ignored);
    });
    if (!secure_) {
      upgrade();
      return;
    }
    SSL* ssl = secure_->next_layer().native_handle();
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    bool named;
    if (endpoint_.hostIsIp) {
      named = X509_VERIFY_PARAM_set1_ip_asc(param, endpoint_.host.c_str()) == 1;
    } else {
      // SNI carries names only, never addresses.
      named = SSL_set_tlsext_host_name(ssl, endpoint_.host.c_str()) == 1 &&
              X509_VERIFY_PARAM_set1_host(param, endpoint_.host.c_str(), endpoint_.host.size()) == 1;
    }
    if (!named) {
      failConnection(Error("websocket: cannot set up TLS for " + endpoint_.host, errWsConnectFailed));
      return;
    }
    secure_->next_layer().async_handshake(ssl::stream_base::client,
                                          [this](boost::system::error_code ec2) { onTlsHandshake(ec2); });
  }

  void onTlsHandshake(boost::system::error_code ec) {
    if (ended()) return;
    if (ec) {
      long verify = SSL_get_verify_result(secure_->next_layer().native_handle());
      bool verifyFailed = verify != X509_V_OK || (ec.category() == net::error::get_ssl_category() &&
                                                  ERR_GET_REASON(ec.value()) == SSL_R_CERTIFICATE_VERIFY_FAILED);
      if (verifyFailed) {
        std::string why = verify != X509_V_OK ? X509_verify_cert_error_string(verify) : ec.message();
        failConnection(Error("websocket: the certificate of " + endpoint_.host + " is not trusted: " + why,
                             errWsTlsVerification));
      } else {
        failConnection(Error("websocket: TLS handshake with " + endpoint_.host + " failed: " + ec.message(),
                             errWsConnectFailed));
      }
      return;
    }
    upgrade();
  }

  void upgrade() {
    withWs([this](auto& ws) {
      ws.set_option(websocket::stream_base::decorator([headers = headers_](websocket::request_type& req) {
        for (const auto& h : headers) req.erase(h.name);
        for (const auto& h : headers) req.insert(h.name, h.value);
      }));
      ws.read_message_max(maxMessageSize_);
      ws.auto_fragment(false);
      upgradeResponse_.result(0u);
      ws.async_handshake(upgradeResponse_, endpoint_.hostHeader, endpoint_.target,
                         [this](boost::system::error_code ec) { onUpgraded(ec); });
    });
  }

  void onUpgraded(boost::system::error_code ec) {
    // The answer was read and handed over unless the exchange itself broke off.
    bool answered = !ec || ec.category() == websocket::make_error_code(websocket::error::upgrade_declined).category();
    int status = answered ? static_cast<int>(upgradeResponse_.result_int()) : 0;
    {
      std::lock_guard lock(mu_);
      if (failure_) return;  // ended meanwhile; the caller may have taken the answer already
      if (answered) {
        response_.status = status;
        for (const auto& field : upgradeResponse_) {
          response_.headers.add(std::string(field.name_string()), std::string(field.value()));
        }
        if (status != 101) response_.body = upgradeResponse_.body().substr(0, HandshakeResponse::kMaxBody);
      }
    }
    upgradeResponse_ = {};
    if (ec == websocket::error::upgrade_declined) {
      failConnection(Error("websocket: " + endpoint_.hostHeader + " refused the upgrade (HTTP " +
                               std::to_string(status) + ")",
                           errWsHandshakeRefused));
      return;
    }
    if (ec) {
      // An answer that arrived but is not a valid upgrade, or one that is not HTTP at all.
      bool malformed = answered || (ec.category() == http::make_error_code(http::error::bad_version).category() &&
                                    ec != http::error::end_of_stream && ec != http::error::partial_message);
      if (malformed) {
        failConnection(Error("websocket: invalid upgrade answer from " + endpoint_.hostHeader + ": " + ec.message(),
                             errWsProtocol));
      } else {
        failConnection(Error("websocket: the upgrade with " + endpoint_.hostHeader + " broke off: " + ec.message(),
                             errWsConnectFailed));
      }
      return;
    }
    handshakeTimer_.cancel();
    withWs([this](auto& ws) {
      // Bounds the closing handshakes; the open connection has its own read timer.
      websocket::stream_base::timeout limits;
      limits.handshake_timeout = handshakeTimeout_;
      limits.idle_timeout = websocket::stream_base::none();
      limits.keep_alive_pings = false;
      ws.set_option(limits);
      ws.control_callback([this, &ws](websocket::frame_type kind, beast::string_view payload) {
        onControl(kind, std::string_view(payload.data(), payload.size()), ws.reason());
      });
    });
    {
      std::lock_guard lock(mu_);
      connected_ = true;
    }
    cv_.notify_all();
  }

  // ---- reading --------------------------------------------------------------------------

  Result<std::string> read() {
    CallScope scope(*this);
    std::unique_lock lock(mu_);
    if (failure_) return fail(*failure_);
    if (reading_) return fail("websocket: another read() is already waiting");
    reading_ = true;
    readResult_.reset();
    net::post(ioc_, [this] { startRead(); });
    cv_.wait(lock, [&] { return readResult_.has_value() || failure_.has_value(); });
    reading_ = false;
    if (!readResult_) return fail(*failure_);
    Result<std::string> out = std::move(*readResult_);
    readResult_.reset();
    return out;
  }

  void startRead() {
    if (ended()) return;
    readActive_ = true;
    message_.clear();
    messageBuffer_.emplace(message_);
    armReadTimer();
    readSome(kInlineChunk);
  }

  void readSome(std::size_t limit) {
    withWs([&](auto& ws) {
      ws.async_read_some(*messageBuffer_, limit,
                         [this](boost::system::error_code ec, std::size_t) { onRead(ec); });
    });
  }

  void onRead(boost::system::error_code ec) {
    if (ec) {
      failConnection(describeReadError(ec));
      closeTransport();
      return;
    }
    if (!readActive_) return;  // ended meanwhile
    armReadTimer();
    if (!withWs([](auto& ws) { return ws.is_message_done(); })) {
      readSome(0);
      return;
    }
    readActive_ = false;
    ++readTimerGeneration_;
    readTimer_.cancel();
    messageBuffer_.reset();
    {
      std::lock_guard lock(mu_);
      readResult_.emplace(std::move(message_));
    }
    cv_.notify_all();
  }

  Error describeReadError(boost::system::error_code ec) {
    if (ec == websocket::error::closed) {
      auto reason = withWs([](auto& ws) { return ws.reason(); });
      recordClose(reason.code, std::string_view(reason.reason.data(), reason.reason.size()));
      return Error(describeClose(reason.code, std::string_view(reason.reason.data(), reason.reason.size())),
                   errWsClosed);
    }
    if (ec == websocket::error::message_too_big) {
      return Error("websocket: a message from the server is larger than " + std::to_string(maxMessageSize_) +
                       " bytes",
                   errWsMessageTooLarge);
    }
    if (ec == websocket::condition::protocol_violation) {
      return Error("websocket: the server broke the protocol: " + ec.message(), errWsProtocol);
    }
    return Error("websocket: the connection was lost: " + ec.message(), errWsConnectionLost);
  }

  void recordClose(std::uint16_t code, std::string_view reason) {
    std::lock_guard lock(mu_);
    if (closeCode_ != 0 || code == 0) return;
    closeCode_ = code;
    closeReason_ = std::string(reason);
  }

  void armReadTimer() {
    if (!readTimeout_) return;
    std::uint64_t generation = ++readTimerGeneration_;
    readTimer_.expires_after(*readTimeout_);
    readTimer_.async_wait([this, generation](boost::system::error_code ec) {
      if (ec || generation != readTimerGeneration_ || !readActive_) return;
      failConnection(Error("websocket: no frame from the server for " + std::to_string(readTimeout_->count()) + " ms",
                           errWsReadTimeout));
    });
  }

  void onControl(websocket::frame_type kind, std::string_view payload, const websocket::close_reason& reason) {
    if (readActive_) armReadTimer();
    try {
      if (kind == websocket::frame_type::ping) {
        if (onPing_) onPing_(payload);
      } else if (kind == websocket::frame_type::pong) {
        if (onPong_) onPong_(payload);
      } else {
        std::string_view text(reason.reason.data(), reason.reason.size());
        recordClose(reason.code, text);
        // Beast answers the close frame and ends the transport itself (bounded by its timeout).
        failConnection(Error(describeClose(reason.code, text), errWsClosed), /*closeNow=*/false);
      }
    } catch (...) {
      // A throwing handler must not take the connection's thread down with it.
    }
  }

  // ---- writing --------------------------------------------------------------------------

  Result<void> submit(WriteJob::Kind kind, std::string payload, std::uint16_t code,
                      std::chrono::milliseconds timeout) {
    CallScope scope(*this);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    auto job = std::make_shared<WriteJob>();
    job->kind = kind;
    job->payload = std::move(payload);
    job->code = code;
    std::unique_lock lock(mu_);
    if (failure_) return fail(*failure_);
    net::post(ioc_, [this, job] {
      writeQueue_.push_back(job);
      pump();
    });
    cv_.wait_until(lock, deadline, [&] { return job->done || failure_.has_value(); });
    if (job->done) {
      if (job->error) return fail(*job->error);
      return {};
    }
    if (failure_) return fail(*failure_);
    Error err("websocket: sending did not finish within " + std::to_string(timeout.count()) + " ms",
              errWsWriteTimeout);
    if (!job->started) {
      job->cancelled = true;  // never on the wire: the connection stays usable
      return fail(err);
    }
    lock.unlock();
    failConnection(err);
    return fail(err);
  }

  // Internal thread: starts the next queued write when none is in flight.
  void pump() {
    while (!inFlight_ && !writeQueue_.empty()) {
      auto job = writeQueue_.front();
      writeQueue_.pop_front();
      {
        std::lock_guard lock(mu_);
        if (job->cancelled) continue;
        if (failure_) {
          job->done = true;
          job->error = *failure_;
          cv_.notify_all();
          continue;
        }
        job->started = true;
      }
      inFlight_ = job;
      withWs([&](auto& ws) {
        auto done = [this, job](boost::system::error_code ec, std::size_t = 0) { onWritten(job, ec); };
        switch (job->kind) {
          case WriteJob::Kind::Text:
            ws.text(true);
            ws.async_write(net::buffer(job->payload), done);
            break;
          case WriteJob::Kind::Ping:
            ws.async_ping(websocket::ping_data(job->payload.data(), job->payload.size()), done);
            break;
          case WriteJob::Kind::Close: {
            websocket::close_reason reason;
            reason.code = job->code;
            reason.reason.assign(job->payload.data(), job->payload.size());
            ws.async_close(reason, done);
            break;
          }
        }
      });
    }
  }

  void onWritten(const std::shared_ptr<WriteJob>& job, boost::system::error_code ec) {
    inFlight_.reset();
    std::optional<Error> err;
    bool closing = job->kind == WriteJob::Kind::Close;
    if (closing && !ec) {
      auto reason = withWs([](auto& ws) { return ws.reason(); });
      std::string_view text(reason.reason.data(), reason.reason.size());
      recordClose(reason.code, text);
      failConnection(Error(describeClose(reason.code, text), errWsClosed), /*closeNow=*/false);
    } else if (ec) {
      std::lock_guard lock(mu_);
      err = failure_.value_or(ec == websocket::error::closed
                                  ? errWsClosed
                                  : Error("websocket: sending failed: " + ec.message(), errWsConnectionLost));
    }
    {
      std::lock_guard lock(mu_);
      job->done = true;
      job->error = err;
    }
    cv_.notify_all();
    if (err) failConnection(*err);
    if (closing || err) {
      closeTransport();
      return;
    }
    pump();
  }

  // ---- state ----------------------------------------------------------------------------

  const Endpoint endpoint_;
  const HttpHeaders headers_;
  const std::chrono::milliseconds handshakeTimeout_;
  const std::size_t maxMessageSize_;
  const std::optional<std::chrono::milliseconds> readTimeout_;
  const WebSocketControlHandler onPing_;
  const WebSocketControlHandler onPong_;

  // Outlives the io_context: operations still pending there when it is destroyed hold TLS streams.
  std::optional<ssl::context> tls_;
  // Destroyed after the objects below, which are registered with it.
  net::io_context ioc_{1};
  net::executor_work_guard<net::io_context::executor_type> work_{ioc_.get_executor()};
  std::unique_ptr<PlainWs> plain_;
  std::unique_ptr<TlsWs> secure_;
  tcp::resolver resolver_{ioc_};
  net::steady_timer handshakeTimer_{ioc_};
  net::steady_timer readTimer_{ioc_};

  // Internal thread only.
  websocket::response_type upgradeResponse_;
  std::string message_;
  std::optional<MessageBuffer> messageBuffer_;
  bool readActive_ = false;
  std::uint64_t readTimerGeneration_ = 0;
  std::deque<std::shared_ptr<WriteJob>> writeQueue_;
  std::shared_ptr<WriteJob> inFlight_;

  // Guarded by mu_.
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  bool connected_ = false;
  std::optional<Error> failure_;
  bool reading_ = false;
  std::optional<Result<std::string>> readResult_;
  int callers_ = 0;
  std::uint16_t closeCode_ = 0;
  std::string closeReason_;
  HandshakeResponse response_;  // complete before connected_ is set; not changed afterwards

  Context::DoneHook ctxHook_;
  std::thread thread_;
};

Result<std::unique_ptr<WebSocketClient>> WebSocketClient::connect(const Context& ctx, std::string_view url,
                                                                  const WebSocketOptions& options,
                                                                  HandshakeResponse* response) {
  if (response) *response = {};
  auto endpoint = parseEndpoint(url);
  if (!endpoint) return fail(endpoint.error());
  if (auto ok = checkHeaders(options.headers); !ok) return fail(ok.error());
  if (options.handshakeTimeout.count() <= 0) return fail("websocket: the handshake time limit must be positive");
  if (auto err = ctx.err()) return fail(Error::wrap("websocket connection ended", *err));
  try {
    auto impl = std::make_unique<Impl>(std::move(*endpoint), options);
    if (auto ok = impl->init(options); !ok) return fail(ok.error());
    auto connected = impl->connect(ctx);
    if (response) {
      std::lock_guard lock(impl->mu_);
      *response = impl->response_;
    }
    if (!connected) return fail(connected.error());
    return std::unique_ptr<WebSocketClient>(new WebSocketClient(std::move(impl)));
  } catch (const std::exception& e) {
    return fail(Error(std::string("websocket: cannot set up the connection: ") + e.what(), errWsConnectFailed));
  }
}

WebSocketClient::WebSocketClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebSocketClient::~WebSocketClient() = default;

Result<std::string> WebSocketClient::read() { return impl_->read(); }

Result<void> WebSocketClient::writeText(std::string_view text, std::chrono::milliseconds timeout) {
  return impl_->submit(WriteJob::Kind::Text, std::string(text), 0, timeout);
}

Result<void> WebSocketClient::writePing(std::string_view payload, std::chrono::milliseconds timeout) {
  if (payload.size() > kMaxControlPayload) return fail("websocket: a ping payload is at most 125 bytes");
  return impl_->submit(WriteJob::Kind::Ping, std::string(payload), 0, timeout);
}

Result<void> WebSocketClient::close(std::uint16_t code, std::string_view reason, std::chrono::milliseconds timeout) {
  if (!isSendableCloseCode(code)) return fail("websocket: " + std::to_string(code) + " is not a close code to send");
  if (reason.size() > kMaxCloseReason) return fail("websocket: a close reason is at most 123 bytes");
  if (impl_->ended()) return {};
  auto result = impl_->submit(WriteJob::Kind::Close, std::string(reason), code, timeout);
  if (!result && is(result.error(), errWsClosed)) return {};
  return result;
}

void WebSocketClient::abort() { impl_->failConnection(errWsAborted); }

const HandshakeResponse& WebSocketClient::handshakeResponse() const { return impl_->response_; }

std::uint16_t WebSocketClient::closeCode() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->closeCode_;
}

std::string WebSocketClient::closeReason() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->closeReason_;
}

}  // namespace mervik
