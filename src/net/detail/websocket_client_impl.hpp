#pragma once
// The WebSocket client's connection object, shared by the files that hold its parts:
// websocket_client.cpp (setup and the public calls) and, in detail/, websocket_connecting.cpp
// (TCP, TLS and the upgrade), websocket_reading.cpp (frames into messages, the read-ahead, the
// read deadline), websocket_writing.cpp (the write queue) and websocket_closing.cpp (ending the
// connection and the closing handshake). Only these include it: it brings in Asio.
//
// Socket work happens on the connection's one internal thread; the public calls queue work for
// it and wait under mu_.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>

#include "net/detail/websocket_endpoint.hpp"
#include "net/detail/websocket_frames.hpp"
#include "net/detail/websocket_handshake.hpp"
#include "net/detail/websocket_input.hpp"
#include "net/detail/websocket_message.hpp"
#include "net/detail/websocket_read_ahead.hpp"
#include "net/detail/websocket_write_job.hpp"
#include "net/websocket_client.hpp"

namespace mervik {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

struct WebSocketClient::Impl {
  // A concrete executor: handlers dispatch without type erasure.
  using Socket = net::basic_stream_socket<tcp, net::io_context::executor_type>;
  using TlsStream = ssl::stream<Socket>;
  using Resolver = net::ip::basic_resolver<tcp, net::io_context::executor_type>;
  using Timer = net::basic_waitable_timer<std::chrono::steady_clock, net::wait_traits<std::chrono::steady_clock>,
                                          net::io_context::executor_type>;
  using WriteJob = detail::WsWriteJob;
  using WsOpcode = detail::WsOpcode;

  // Waiting this long for the server's answer to the close frame sent on destruction.
  static constexpr std::chrono::milliseconds kDestroyCloseTimeout{1000};
  // Bytes taken from the socket per read. Frame payloads larger than kDirectRead that are not
  // in the buffer yet are read straight into the message instead.
  static constexpr std::size_t kReadBuffer = 64 * 1024;
  static constexpr std::uint64_t kDirectRead = 16 * 1024;
  // The upgrade answer's header and the frames that may follow it in the same read.
  static constexpr std::size_t kMaxUpgradeAnswer = 64 * 1024;
  // How long read() looks for the next message before it goes to sleep.
  static constexpr std::chrono::microseconds kReadSpin{50};
  // Attempts at the message lock before lockMessages() sleeps on it.
  static constexpr int kLockTries = 200;
  // Close codes sent when the server breaks the rules.
  static constexpr std::uint16_t kCloseProtocolError = 1002;
  static constexpr std::uint16_t kCloseInvalidText = 1007;
  static constexpr std::uint16_t kCloseTooBig = 1009;

  static void relaxCpu() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
  }

  // Takes mu_ on the message path, trying for a moment before sleeping on it: read() and the
  // reading thread hold it for well under a microsecond each, while a sleep on a contended
  // lock and the wake-up after it cost tens of microseconds on a virtual CPU.
  std::unique_lock<std::mutex> lockMessages() const {
    for (int tries = 0; tries < kLockTries; ++tries) {
      if (mu_.try_lock()) return std::unique_lock<std::mutex>(mu_, std::adopt_lock);
      relaxCpu();
    }
    return std::unique_lock<std::mutex>(mu_);
  }

  Impl(detail::WsEndpoint endpoint, const WebSocketOptions& options)
      : endpoint_(std::move(endpoint)),
        headers_(options.headers),
        handshakeTimeout_(options.handshakeTimeout),
        maxMessageSize_(options.maxMessageSize),
        binaryAsText_(options.binaryAsText),
        readTimeout_(options.readTimeout),
        onPing_(options.onPing),
        onPong_(options.onPong) {}

  ~Impl() { shutdown(); }

  // Builds the stream (and the TLS context for wss) and starts the internal thread.
  Result<void> init(const WebSocketOptions& options);

  Socket& socket() { return secure_ ? secure_->next_layer() : *plain_; }

  template <typename F>
  decltype(auto) withStream(F&& f) {
    if (secure_) return f(*secure_);
    return f(*plain_);
  }

  void runLoop();

  // ---- ending (detail/websocket_closing.cpp) -----------------------------------------------

  // Records the error that ends the connection (the first one wins) and wakes every waiter.
  // `closeNow` = false leaves the transport open for a close frame still to be exchanged.
  // `fromRead` marks an end found by reading (close frame, broken stream, read deadline): the
  // messages read before it are still delivered.
  void failConnection(Error err, bool closeNow = true, bool fromRead = false);

  bool ended() {
    std::lock_guard lock(mu_);
    return failure_.has_value();
  }

  // Internal thread: stops every timer and operation and fails the writes still queued.
  void closeTransport();

  // Internal thread: the close handshake is over (or given up): end the transport, politely for
  // TLS when there is time.
  void finishClose();
  void shutdown();

  // Any thread (one call at a time, never during destruction): queues a close frame behind the
  // writes already made and returns. The connection ends when the server answers it, or after
  // `limit` if it never does. From here on the connect Context no longer ends the connection at
  // once: cancelling it would cut the close frame off, and `limit` bounds the wait anyway.
  void startClose(std::uint16_t code, std::chrono::milliseconds limit);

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

  // ---- connecting (detail/websocket_connecting.cpp) ----------------------------------------

  Result<void> connect(const Context& ctx);
  void startConnect();
  void onTcpConnected(boost::system::error_code ec);
  void onTlsHandshake(boost::system::error_code ec);
  void upgrade();
  void readUpgradeAnswer();
  void onUpgraded(boost::system::error_code ec);

  // ---- reading (detail/websocket_reading.cpp) ----------------------------------------------
  //
  // From the first read() on, the internal thread reads the socket in large chunks, takes the
  // frames apart and queues whole messages, bounded by count and bytes: once the queue is full
  // it stops until read() has taken half of it. The read deadline is checked lazily: reads only
  // stamp the time, and one pending timer re-arms itself for the deadline that follows from the
  // stamp when it fires.

  Result<std::string> read();

  // Internal thread: the first read() arrived.
  void startReading();
  // Internal thread: read() has taken a full queue down to half.
  void resumeReading();

  // Internal thread: takes apart what the buffer holds, then reads more. Stops while the queue
  // is full (or the connection has ended).
  void processInput();
  bool startDataFrame(const detail::WsFrameHeader& header);

  void invalidText() { protocolError("the server sent text that is not UTF-8", kCloseInvalidText); }

  // A whole message arrived; false when reading has to stop (the queue is full).
  bool finishMessage();

  // Reads into the free end of the buffer.
  void readMore();

  // Reads the rest of a large frame straight into the message.
  void readDirect();
  void onRead(boost::system::error_code ec, std::size_t n, bool direct);

  // A ping, pong or close frame; false when reading ends with it.
  bool onControl(WsOpcode opcode, std::string_view payload);
  void noteFrameArrived();

  // The server broke the protocol: tell it why with a close frame, then end the transport.
  void protocolError(std::string why, std::uint16_t code);
  void recordClose(std::uint16_t code, std::string_view reason);

  // Internal thread: the one pending wait of the read deadline.
  void waitReadTimer(std::chrono::steady_clock::time_point due);

  // ---- writing (detail/websocket_writing.cpp) ----------------------------------------------

  Result<void> submit(WriteJob::Kind kind, std::string payload, std::uint16_t code, std::chrono::milliseconds timeout);

  // Internal thread: a frame the connection sends by itself (pong, close answer), ahead of
  // the queued writes.
  void queueControl(WsOpcode opcode, std::string_view payload);

  // Internal thread: starts the next frame when none is in flight.
  void pump();
  void startWrite(std::shared_ptr<WriteJob> job);
  void onWritten(const std::shared_ptr<WriteJob>& job, boost::system::error_code ec);
  void completeClose(std::optional<Error> err);

  // ---- state -------------------------------------------------------------------------------

  const detail::WsEndpoint endpoint_;
  const HttpHeaders headers_;
  const std::chrono::milliseconds handshakeTimeout_;
  const std::size_t maxMessageSize_;
  const bool binaryAsText_;
  const std::optional<std::chrono::milliseconds> readTimeout_;
  const WebSocketControlHandler onPing_;
  const WebSocketControlHandler onPong_;

  // Outlives the io_context: operations still pending there when it is destroyed hold TLS streams.
  std::optional<ssl::context> tls_;
  // Destroyed after the objects below, which are registered with it.
  net::io_context ioc_{1};
  net::executor_work_guard<net::io_context::executor_type> work_{ioc_.get_executor()};
  std::unique_ptr<Socket> plain_;
  std::unique_ptr<TlsStream> secure_;
  Resolver resolver_{ioc_.get_executor()};
  Timer handshakeTimer_{ioc_.get_executor()};
  Timer readTimer_{ioc_.get_executor()};
  Timer closeTimer_{ioc_.get_executor()};

  // Internal thread only.
  std::string upgradeKey_;
  detail::WsUpgradeRequest upgradeRequest_;
  std::optional<http::response_parser<detail::WsUpgradeAnswer::body_type>> upgradeParser_;
  beast::flat_buffer upgradeBuffer_{kMaxUpgradeAnswer};
  std::mt19937 maskKeys_;
  bool transportClosed_ = false;
  // Reading.
  detail::WsInputBuffer input_;
  bool readingOn_ = false;   // reading has begun (the first read(), or close())
  bool readActive_ = false;  // a socket read is pending
  detail::WsMessageAssembler message_;
  bool receivedClose_ = false;  // a close frame arrived (or the server broke the rules): reading is over
  std::chrono::steady_clock::time_point lastFrame_;
  // Writing.
  std::deque<std::shared_ptr<WriteJob>> writeQueue_;
  std::deque<std::string> controlQueue_;
  std::string outFrame_;
  bool writing_ = false;
  bool closeSent_ = false;        // close() put its frame on the wire
  bool closeAfterWrite_ = false;  // the transport ends once the own close frame is out
  std::shared_ptr<WriteJob> closeJob_;

  // Guarded by mu_.
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  bool connected_ = false;
  std::optional<Error> failure_;
  bool failureFromRead_ = false;
  bool reading_ = false;                                              // a read() waits for a message
  std::optional<std::chrono::steady_clock::time_point> waitingSince_;  // set while reading_
  std::condition_variable readCv_;                                   // the waiting read()
  bool sleeping_ = false;                                            // it waits on readCv_
  bool readStarted_ = false;
  bool readPaused_ = false;  // the queue is full; reading resumes when read() has taken half
  detail::WsReadAhead readAhead_;
  int callers_ = 0;
  std::uint16_t closeCode_ = 0;
  std::string closeReason_;
  HandshakeResponse response_;  // complete before connected_ is set; not changed afterwards

  Context::DoneHook ctxHook_;
  std::thread thread_;
};

}  // namespace mervik
