// The WebSocket client's way in: resolving, TCP, TLS with the certificate checks, the upgrade.
#include "net/detail/websocket_client_impl.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

namespace mervik {

// Blocks the caller while the steps run on `ioc_`. The predicate also covers an outcome that
// arrives before the wait begins, and a failure wins if both flags are set.
Result<void> WebSocketClient::Impl::connect(const Context& ctx) {
  // The hook stays in place after a successful connect, so a context that ends later still ends
  // the connection. startClose and shutdown remove it.
  ctxHook_ = ctx.onDone([this, ctx] {
    failConnection(Error::wrap("websocket connection ended", ctx.err().value_or(errCanceled)));
  });
  net::post(ioc_, [this] { startConnect(); });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return connected_ || failure_.has_value(); });
  if (failure_) return fail(*failure_);
  return {};
}

// One timer spans resolving, TCP, TLS and the upgrade together; onUpgraded cancels it on success.
// The steps then call each other in that order, each from the completion handler of the one
// before.
void WebSocketClient::Impl::startConnect() {
  handshakeTimer_.expires_after(handshakeTimeout_);
  handshakeTimer_.async_wait([this](boost::system::error_code ec) {
    if (ec) return;
    {
      std::lock_guard lock(mu_);
      // Canceling cannot recall a handler that is already queued with a clear `ec`, so a timer
      // that expired just as the upgrade succeeded is caught here.
      if (connected_) return;
    }
    failConnection(Error("websocket: no connection to " + endpoint_.hostHeader + " within " +
                             std::to_string(handshakeTimeout_.count()) + " ms",
                         errWsHandshakeTimeout));
  });
  // A literal address needs no resolver. parseWsEndpoint lets only ports from 1 to 65535 through,
  // so the conversion fits an unsigned short.
  if (endpoint_.hostIsIp) {
    tcp::endpoint where(net::ip::make_address(endpoint_.host),
                        static_cast<unsigned short>(std::stoi(endpoint_.port)));
    socket().async_connect(where, [this](boost::system::error_code ec) { onTcpConnected(ec); });
    return;
  }
  resolver_.async_resolve(endpoint_.host, endpoint_.port,
                          [this](boost::system::error_code ec, tcp::resolver::results_type results) {
                            // Checked before anything else, so that a connection ended during the
                            // lookup does not start another operation on its socket.
                            if (ended()) return;
                            if (ec) {
                              failConnection(Error("websocket: cannot resolve " + endpoint_.host + ": " + ec.message(),
                                                   errWsConnectFailed));
                              return;
                            }
                            // Tries the resolved addresses in turn until one accepts; `ec2` is set
                            // only if none did.
                            net::async_connect(socket(), results,
                                               [this](boost::system::error_code ec2, const tcp::endpoint&) {
                                                 onTcpConnected(ec2);
                                               });
                          });
}

void WebSocketClient::Impl::onTcpConnected(boost::system::error_code ec) {
  if (ended()) return;
  if (ec) {
    failConnection(Error("websocket: cannot connect to " + endpoint_.hostHeader + ": " + ec.message(),
                         errWsConnectFailed));
    return;
  }
  boost::system::error_code ignored;
  // Sends small frames at once instead of holding them back to be merged. The connection works
  // without the option, so an error here is ignored.
  socket().set_option(tcp::no_delay(true), ignored);
  if (!secure_) {
    upgrade();
    return;
  }
  // The expected name or address must be in place before the handshake, because the certificate is
  // checked against it while the handshake runs.
  SSL* ssl = secure_->native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // A wildcard must fill a whole label: *.example.com can match, w*.example.com cannot.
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
  secure_->async_handshake(ssl::stream_base::client, [this](boost::system::error_code ec2) { onTlsHandshake(ec2); });
}

void WebSocketClient::Impl::onTlsHandshake(boost::system::error_code ec) {
  if (ended()) return;
  if (ec) {
    // A certificate problem can show in the verify result or only in the error's reason code, so
    // both are looked at. The verify result is preferred for the text because it names the exact
    // cause. Callers can tell the two outcomes apart by errWsTlsVerification and
    // errWsConnectFailed.
    long verify = SSL_get_verify_result(secure_->native_handle());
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

// The request is a member because async_write refers to it until its handler runs. The key is kept
// for onUpgraded, which checks the server's answer against it.
void WebSocketClient::Impl::upgrade() {
  upgradeKey_ = detail::newUpgradeKey();
  upgradeRequest_ = detail::makeUpgradeRequest(endpoint_, headers_, upgradeKey_);
  withStream([this](auto& stream) {
    http::async_write(stream, upgradeRequest_, [this](boost::system::error_code ec, std::size_t) {
      if (ended()) return;
      if (ec) {
        failConnection(Error("websocket: the upgrade with " + endpoint_.hostHeader + " broke off: " + ec.message(),
                             errWsConnectFailed));
        return;
      }
      readUpgradeAnswer();
    });
  });
}

// A parser serves a single message, so a new one is made here. The read may take in more bytes
// than the answer; those stay in `upgradeBuffer_` for onUpgraded.
void WebSocketClient::Impl::readUpgradeAnswer() {
  upgradeParser_.emplace();
  withStream([this](auto& stream) {
    http::async_read(stream, upgradeBuffer_, *upgradeParser_,
                     [this](boost::system::error_code ec, std::size_t) { onUpgraded(ec); });
  });
}

void WebSocketClient::Impl::onUpgraded(boost::system::error_code ec) {
  if (ec) {
    upgradeParser_.reset();
    if (ended()) return;
    // An answer that is not HTTP at all, or one that broke off.
    bool malformed = ec.category() == http::make_error_code(http::error::bad_version).category() &&
                     ec != http::error::end_of_stream && ec != http::error::partial_message;
    // Parser errors count as a protocol fault, except the two that mean the server hung up:
    // end_of_stream before the first byte and partial_message in the middle. Those are reported
    // like a network error.
    if (malformed) {
      failConnection(Error("websocket: invalid upgrade answer from " + endpoint_.hostHeader + ": " + ec.message(),
                           errWsProtocol));
    } else {
      failConnection(Error("websocket: the upgrade with " + endpoint_.hostHeader + " broke off: " + ec.message(),
                           errWsConnectFailed));
    }
    return;
  }
  auto answer = upgradeParser_->release();
  upgradeParser_.reset();
  int status = static_cast<int>(answer.result_int());
  {
    // The answer is stored before it is judged, so that status, headers and body are there for the
    // caller even when the upgrade is refused. The lock covers the test of `failure_` and the
    // writes together, since failConnection may wake the caller at any moment.
    std::lock_guard lock(mu_);
    if (failure_) return;  // ended meanwhile; the caller may have taken the answer already
    response_.status = status;
    for (const auto& field : answer) {
      response_.headers.add(std::string(field.name_string()), std::string(field.value()));
    }
    // A body longer than kMaxBody is cut, a shorter one is kept whole. After a 101 there is no
    // body: what follows are frames.
    if (status != 101) response_.body = answer.body().substr(0, HandshakeResponse::kMaxBody);
  }
  const char* invalid = nullptr;
  // Beast writes the version as major times ten plus minor, so HTTP/1.0 is 10. This test comes
  // first: an HTTP/1.0 answer with status 403 is a protocol error, not a refusal.
  if (answer.version() != 11) {
    invalid = "not HTTP/1.1";
  } else if (status != 101) {
    failConnection(Error("websocket: " + endpoint_.hostHeader + " refused the upgrade (HTTP " +
                             std::to_string(status) + ")",
                         errWsHandshakeRefused));
    return;
  } else {
    invalid = detail::upgradeAnswerProblem(answer, upgradeKey_);
  }
  if (invalid != nullptr) {
    failConnection(Error("websocket: invalid upgrade answer from " + endpoint_.hostHeader + ": " + invalid,
                         errWsProtocol));
    return;
  }
  // Frames the server sent right after its answer may have come with it.
  auto early = upgradeBuffer_.data();
  // The room is at least as large as the early bytes, so buffer_copy cannot cut them short.
  // `early` points into `upgradeBuffer_`, which may therefore be replaced only after the copy.
  auto room = input_.reset(std::max(kReadBuffer, early.size()));
  input_.filled(net::buffer_copy(net::buffer(room.data(), room.size()), early));
  upgradeBuffer_ = beast::flat_buffer();
  handshakeTimer_.cancel();
  {
    std::lock_guard lock(mu_);
    // Set last, once `input_` holds the early frames, because from here on connect() can return
    // and its caller can go on to use the connection.
    connected_ = true;
  }
  cv_.notify_all();
}

}  // namespace mervik
