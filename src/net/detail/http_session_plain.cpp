// HttpServer connections over plain TCP.
#include "net/detail/http_session.hpp"

namespace mervik::detail {

using PlainHttpSession = HttpSession<beast::tcp_stream>;

// Runs HTTP sessions on unencrypted sockets: with nothing to negotiate, the handshake step goes
// straight to reading the first request header.
template <>
void PlainHttpSession::handshake() {
  readHeader();
}

void startPlainSession(HttpServer::Impl& server, tcp::socket socket) {
  auto peer = peerOf(socket);
  auto session = std::make_shared<PlainHttpSession>(server, std::move(socket));
  // The session closes itself when the socket has no peer address to report.
  if (!peer) return session->closeNow();
  session->run(peer->first, peer->second, false);
}

}  // namespace mervik::detail
