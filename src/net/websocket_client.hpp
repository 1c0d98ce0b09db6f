#pragma once
// A WebSocket client (RFC 6455) over TCP or TLS, made for one long-lived connection: one thread
// blocks in read() in a loop while other threads write. Every blocking call has a time limit,
// and the connection can be ended at once from any thread (abort(), the connect Context, or
// destruction). Connections never go through a proxy.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/http_headers.hpp"
#include "util/context.hpp"
#include "util/result.hpp"

namespace mervik {

// The server answered the upgrade request with a status other than 101 (the status, headers and
// the start of the body are in the HandshakeResponse).
extern const Error errWsHandshakeRefused;
// TCP connect, TLS and the upgrade together took longer than WebSocketOptions::handshakeTimeout.
extern const Error errWsHandshakeTimeout;
// The server's TLS certificate was not trusted (unknown root, wrong name, expired).
extern const Error errWsTlsVerification;
// No connection could be made: bad address, refused, unreachable, or the TLS handshake or the
// upgrade exchange broke off before an answer.
extern const Error errWsConnectFailed;
// No frame arrived for WebSocketOptions::readTimeout while a read() was waiting.
extern const Error errWsReadTimeout;
// A message from the server was larger than WebSocketOptions::maxMessageSize.
extern const Error errWsMessageTooLarge;
// The connection ended with a close frame (from the server, or the answer to close()); the code
// and reason are in closeCode() / closeReason().
extern const Error errWsClosed;
// The transport broke without a close frame (reset, end of stream, TLS failure mid-stream).
extern const Error errWsConnectionLost;
// The server broke the protocol (bad frame, text that is not UTF-8, a malformed upgrade answer).
extern const Error errWsProtocol;
// A write, ping or close did not finish within its time limit. When the frame was already
// partly on the wire the connection is ended, since the stream can no longer be framed.
extern const Error errWsWriteTimeout;
// abort() was called, or the client is being destroyed.
extern const Error errWsAborted;

// Called on the connection's internal thread with the payload of a ping or pong from the server.
// Handlers must return quickly and must not call the client's blocking methods.
using WebSocketControlHandler = std::function<void(std::string_view payload)>;

struct WebSocketOptions {
  // Sent with the upgrade request exactly as given (names and values), replacing any field of
  // the same name the client would send itself (Host, Sec-WebSocket-Protocol, ...).
  HttpHeaders headers;
  // PEM text of the only roots to trust for wss://; nullopt = the system's roots.
  std::optional<std::string> trustedRootsPem;
  // Limit for resolving, TCP connect, TLS and the upgrade together.
  std::chrono::milliseconds handshakeTimeout{std::chrono::seconds(8)};
  // Largest message read() accepts; a larger one fails the connection with errWsMessageTooLarge.
  std::size_t maxMessageSize = 16 * 1024 * 1024;
  // Binary messages are handed over with ill-formed UTF-8 replaced by U+FFFD, for a reader that
  // treats every message as text (text messages are checked as they arrive and never need it).
  bool binaryAsText = false;
  // read() fails with errWsReadTimeout when no frame (data, ping, pong or close) arrives for
  // this long while it waits; nullopt = wait without limit.
  std::optional<std::chrono::milliseconds> readTimeout;
  // Pings are answered with pongs automatically whether or not onPing is set. Control frames are
  // handled once the first read() has begun, also between reads, as long as the read-ahead queue
  // has room (it holds at most 64 messages or 2 MiB).
  WebSocketControlHandler onPing;
  WebSocketControlHandler onPong;
};

// The server's answer to the upgrade request.
struct HandshakeResponse {
  static constexpr std::size_t kMaxBody = 4096;

  int status = 0;       // 0 when no answer arrived
  HttpHeaders headers;  // in arrival order, repeats kept
  std::string body;     // the first kMaxBody bytes of a refusal's body; empty for 101
};

class WebSocketClient {
 public:
  // Connects to a ws:// or wss:// URL and performs the upgrade. For wss the server must present
  // a certificate for the URL's host, trusted by options.trustedRootsPem (or the system), over
  // TLS 1.2 or newer. When `response` is given it receives the server's answer whenever one
  // arrived, refusals included. Cancelling `ctx` ends the attempt and later the connection
  // (calls then fail with an error wrapping ctx.err()).
  [[nodiscard]] static Result<std::unique_ptr<WebSocketClient>> connect(const Context& ctx, std::string_view url,
                                                                        const WebSocketOptions& options,
                                                                        HandshakeResponse* response = nullptr);

  // Closes the connection politely (waiting briefly for the server's answer), wakes every
  // blocked call and joins the internal thread. Must not run inside a ping or pong handler.
  ~WebSocketClient();
  WebSocketClient(const WebSocketClient&) = delete;
  WebSocketClient& operator=(const WebSocketClient&) = delete;

  // Blocks until the next complete text or binary message and returns its bytes, or fails with
  // one of the errors above. Messages read ahead before the server ended the connection are
  // still delivered first; after that every call fails with the error that ended it (abort(),
  // close() and a cancelled Context drop what was read ahead). One reader at a time: a second
  // concurrent read() fails at once.
  [[nodiscard]] Result<std::string> read();

  // Sends one text message. Safe from any thread, also while another thread is in read();
  // writes go out one at a time in the order they were made. Fails with errWsWriteTimeout when
  // the message is not fully sent within `timeout` (time spent queued behind other writes counts).
  [[nodiscard]] Result<void> writeText(std::string_view text, std::chrono::milliseconds timeout);
  // Sends a ping (payload of at most 125 bytes); the pong arrives at onPong once reading has begun.
  [[nodiscard]] Result<void> writePing(std::string_view payload, std::chrono::milliseconds timeout);
  // Sends a close frame (after the writes queued before it) and waits for the server's close
  // frame. `code` must be one a client may send (1000–1003, 1007–1014, 3000–4999); `reason` at
  // most 123 bytes. Succeeds at once when the connection has already ended.
  [[nodiscard]] Result<void> close(std::uint16_t code, std::string_view reason, std::chrono::milliseconds timeout);

  // Starts the closing handshake without waiting for it: a close frame with `code` (1000 when it
  // is not one a client may send) goes out after the writes already made, and the connection
  // ends when the server answers it or, at the latest, `limit` later. A read() in progress then
  // fails with errWsClosed (answered) or errWsAborted (not answered). Once called, cancelling the
  // connect Context no longer cuts the connection off. Not concurrently with itself.
  void closeInBackground(std::uint16_t code, std::chrono::milliseconds limit);

  // Ends the connection at once without a close frame: blocked and later calls fail with
  // errWsAborted. Safe from any thread, any number of times.
  void abort();

  // The server's 101 answer (status and headers).
  const HandshakeResponse& handshakeResponse() const;
  // The code and reason of the close frame the server sent; 0 and "" until one arrived.
  std::uint16_t closeCode() const;
  std::string closeReason() const;

 private:
  struct Impl;
  explicit WebSocketClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace mervik
