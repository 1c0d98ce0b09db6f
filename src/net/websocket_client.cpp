/*
 * Opens a WebSocket connection and turns the public calls into work for one internal thread.
 * connect() checks its input, has init() build the socket or TLS stream and start the thread that
 * runs the I/O loop, then performs the upgrade. After that, writes, pings and closes become jobs
 * passed to submit(), while read() goes straight to the implementation. The response and the close
 * code and reason are shared state, copied out under the implementation's mutex in connect(),
 * closeCode() and closeReason().
 */
#include "net/websocket_client.hpp"

#include <openssl/ssl.h>

#include <span>

#include "net/detail/websocket_client_impl.hpp"
#include "net/detail/websocket_close.hpp"
#include "util/random.hpp"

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

constexpr std::size_t kMaxControlPayload = 125;
// A close frame's payload is a control payload too, and its first two bytes hold the code: 125 - 2
// = 123.
constexpr std::size_t kMaxCloseReason = 123;

using WriteJob = detail::WsWriteJob;

}  // namespace

// Must succeed before the implementation's connect() is called. The thread starts as the last
// step, so a failed certificate load returns with no thread running.
Result<void> WebSocketClient::Impl::init(const WebSocketOptions& options) {
  if (endpoint_.tls) {
    tls_.emplace(ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(tls_->native_handle(), TLS1_2_VERSION);
    tls_->set_verify_mode(ssl::verify_peer);
    boost::system::error_code ec;
    // The two sources are exclusive: given roots replace the system's and are not added to them.
    if (options.trustedRootsPem) {
      tls_->add_certificate_authority(net::buffer(*options.trustedRootsPem), ec);
      if (ec) return fail("websocket: the trusted roots are not valid PEM certificates");
    } else {
      tls_->set_default_verify_paths(ec);
      if (ec) return fail("websocket: cannot load the system's trusted roots: " + ec.message());
    }
    // An OpenSSL session takes over its context's settings when it is created, so the version
    // floor and verify mode have to be set before this.
    secure_ = std::make_unique<TlsStream>(ioc_.get_executor(), *tls_);
  } else {
    plain_ = std::make_unique<Socket>(ioc_.get_executor());
  }
  std::uint32_t seed[4];
  randomFill(std::span(reinterpret_cast<std::uint8_t*>(seed), sizeof seed));
  std::seed_seq seq(std::begin(seed), std::end(seed));
  maskKeys_.seed(seq);
  thread_ = std::thread([this] { runLoop(); });
  return {};
}

// An exception thrown by a handler leaves run() but does not stop the io_context. The loop fails
// the connection and enters run() again, so handlers still pending get their turn; a normal return
// ends the thread.
void WebSocketClient::Impl::runLoop() {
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

Result<std::unique_ptr<WebSocketClient>> WebSocketClient::connect(const Context& ctx, std::string_view url,
                                                                  const WebSocketOptions& options,
                                                                  HandshakeResponse* response) {
  if (response) *response = {};
  // Input is checked before the implementation exists, so a bad URL or header costs neither a
  // socket nor a thread.
  auto endpoint = detail::parseWsEndpoint(url);
  if (!endpoint) return fail(endpoint.error());
  if (auto ok = detail::checkUpgradeHeaders(options.headers); !ok) return fail(ok.error());
  if (options.handshakeTimeout.count() <= 0) return fail("websocket: the handshake time limit must be positive");
  if (auto err = ctx.err()) return fail(Error::wrap("websocket connection ended", *err));
  try {
    auto impl = std::make_unique<Impl>(std::move(*endpoint), options);
    if (auto ok = impl->init(options); !ok) return fail(ok.error());
    auto connected = impl->connect(ctx);
    // Copied before the result is checked, so a refused upgrade still hands its status and body to
    // the caller.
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
  if (!detail::isSendableCloseCode(code)) return fail("websocket: " + std::to_string(code) + " is not a close code to send");
  if (reason.size() > kMaxCloseReason) return fail("websocket: a close reason is at most 123 bytes");
  if (impl_->ended()) return {};
  auto result = impl_->submit(WriteJob::Kind::Close, std::string(reason), code, timeout);
  // The connection can end between the ended() check and the submit. That counts as success here,
  // while other errors, such as a timeout, are passed on.
  if (!result && is(result.error(), errWsClosed)) return {};
  return result;
}

void WebSocketClient::abort() { impl_->failConnection(errWsAborted); }

void WebSocketClient::closeInBackground(std::uint16_t code, std::chrono::milliseconds limit) {
  // There is no result to report a bad code through, so it becomes 1000, a normal closure.
  if (!detail::isSendableCloseCode(code)) code = 1000;
  impl_->startClose(code, limit);
}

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
