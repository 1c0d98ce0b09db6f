// HttpServer connections over TLS.
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>

#include "net/detail/http_session.hpp"

namespace mervik::detail {

using TlsHttpSession = HttpSession<beast::ssl_stream<beast::tcp_stream>>;

// Runs HTTP sessions over an encrypted stream: the server side of the TLS handshake must succeed
// before the first request header is read, and a failed handshake closes the session.
template <>
void TlsHttpSession::handshake() {
  stream_.async_handshake(asio::ssl::stream_base::server,
                          [self = this->shared_from_this()](beast::error_code ec) {
                            // The captured self keeps the session alive until the handshake ends.
                            if (ec) return self->closeNow();
                            self->readHeader();
                          });
}

void startTlsSession(HttpServer::Impl& server, tcp::socket socket) {
  auto peer = peerOf(socket);
  auto session = std::make_shared<TlsHttpSession>(server, std::move(socket), *server.ssl);
  if (!peer) return session->closeNow();
  session->run(peer->first, peer->second, true);
}

}  // namespace mervik::detail
