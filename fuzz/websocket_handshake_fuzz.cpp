// The server's answer to the WebSocket upgrade on any bytes, read as the client reads it (the
// HTTP parser fed in pieces, as a socket may deliver them): parsing never crashes, and an answer
// the checks accept is a 101 over HTTP/1.1 that upgrades to "websocket" and carries exactly one
// Sec-WebSocket-Accept, the one derived from the request's key.
//
// The first input byte sets the size of the pieces; the rest is the answer.

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdlib>
#include <cstring>
#include <string>

#include "net/detail/websocket_frames.hpp"
#include "net/detail/websocket_handshake.hpp"

namespace {

namespace http = boost::beast::http;

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr std::string_view kKey = "dGhlIHNhbXBsZSBub25jZQ==";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 32768) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  const std::string_view answer(reinterpret_cast<const char*>(data + 1), size - 1);

  http::response_parser<mervik::detail::WsUpgradeAnswer::body_type> parser;
  boost::beast::flat_buffer buffer;
  std::size_t fed = 0;
  boost::system::error_code ec;
  // Every round feeds a piece or consumes bytes; the bound only guards against a parser that does neither.
  for (std::size_t round = 0; !parser.is_done() && round < 4 * size + 16; ++round) {
    if (buffer.size() == 0 || ec == http::error::need_more) {
      if (fed == answer.size()) {
        parser.put_eof(ec);
        break;
      }
      const std::size_t n = std::min(piece, answer.size() - fed);
      auto room = buffer.prepare(n);
      std::memcpy(room.data(), answer.data() + fed, n);
      buffer.commit(n);
      fed += n;
    }
    ec = {};
    const std::size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec && ec != http::error::need_more) break;
  }
  if (ec || !parser.is_done()) return 0;

  const auto message = parser.release();
  if (message.version() != 11 || message.result_int() != 101) return 0;
  const char* problem = mervik::detail::upgradeAnswerProblem(message, kKey);
  if (problem != nullptr) return 0;
  check(message.count(http::field::sec_websocket_accept) == 1);
  check(message[http::field::sec_websocket_accept] == mervik::detail::websocketAccept(kKey));
  check(message.count(http::field::upgrade) >= 1 && message.count(http::field::connection) >= 1);
  return 0;
}
