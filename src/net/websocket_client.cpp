#include "net/websocket_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <span>
#include <thread>
#include <utility>

#include "net/detail/websocket_close.hpp"
#include "net/detail/websocket_endpoint.hpp"
#include "net/detail/websocket_frames.hpp"
#include "net/detail/websocket_handshake.hpp"
#include "net/detail/websocket_input.hpp"
#include "net/detail/websocket_message.hpp"
#include "net/detail/websocket_read_ahead.hpp"
#include "net/detail/websocket_write_job.hpp"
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

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using detail::WsOpcode;

// A concrete executor: handlers dispatch without type erasure.
using Socket = net::basic_stream_socket<tcp, net::io_context::executor_type>;
using TlsStream = ssl::stream<Socket>;
using Resolver = net::ip::basic_resolver<tcp, net::io_context::executor_type>;
using Timer = net::basic_waitable_timer<std::chrono::steady_clock, net::wait_traits<std::chrono::steady_clock>,
                                        net::io_context::executor_type>;

// Waiting this long for the server's answer to the close frame sent on destruction.
constexpr std::chrono::milliseconds kDestroyCloseTimeout{1000};
constexpr std::size_t kMaxControlPayload = 125;
constexpr std::size_t kMaxCloseReason = 123;

// Bytes taken from the socket per read. Frame payloads larger than kDirectRead that are not
// in the buffer yet are read straight into the message instead.
constexpr std::size_t kReadBuffer = 64 * 1024;
constexpr std::uint64_t kDirectRead = 16 * 1024;
// The upgrade answer's header and the frames that may follow it in the same read.
constexpr std::size_t kMaxUpgradeAnswer = 64 * 1024;

// How long read() looks for the next message before it goes to sleep.
constexpr std::chrono::microseconds kReadSpin{50};

// Close codes sent when the server breaks the rules.
constexpr std::uint16_t kCloseProtocolError = 1002;
constexpr std::uint16_t kCloseInvalidText = 1007;
constexpr std::uint16_t kCloseTooBig = 1009;

void relaxCpu() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

using WriteJob = detail::WsWriteJob;

}  // namespace

struct WebSocketClient::Impl {
  Impl(detail::WsEndpoint endpoint, const WebSocketOptions& options)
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

  Socket& socket() { return secure_ ? secure_->next_layer() : *plain_; }

  template <typename F>
  decltype(auto) withStream(F&& f) {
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
  // `closeNow` = false leaves the transport open for a close frame still to be exchanged.
  // `fromRead` marks an end found by reading (close frame, broken stream, read deadline): the
  // messages read before it are still delivered.
  void failConnection(Error err, bool closeNow = true, bool fromRead = false) {
    {
      std::lock_guard lock(mu_);
      if (failure_) return;
      failure_ = std::move(err);
      failureFromRead_ = fromRead;
    }
    cv_.notify_all();
    readCv_.notify_all();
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
    closeTimer_.cancel();
    resolver_.cancel();
    transportClosed_ = true;
    boost::system::error_code ignored;
    socket().shutdown(net::socket_base::shutdown_both, ignored);
    socket().close(ignored);
    std::deque<std::shared_ptr<WriteJob>> queued;
    queued.swap(writeQueue_);
    controlQueue_.clear();
    if (closeJob_) queued.push_back(std::exchange(closeJob_, nullptr));
    {
      std::lock_guard lock(mu_);
      for (auto& job : queued) {
        job->done = true;
        job->error = failure_.value_or(errWsConnectionLost);
      }
    }
    cv_.notify_all();
  }

  // Internal thread: the close handshake is over (or given up): end the transport, politely for
  // TLS when there is time.
  void finishClose() {
    if (transportClosed_) return;
    if (!secure_) {
      closeTransport();
      return;
    }
    closeTimer_.expires_after(handshakeTimeout_);
    closeTimer_.async_wait([this](boost::system::error_code ec) {
      if (!ec) closeTransport();
    });
    secure_->async_shutdown([this](boost::system::error_code) { closeTransport(); });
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

  // Any thread (one call at a time, never during destruction): queues a close frame behind the
  // writes already made and returns. The connection ends when the server answers it, or after
  // `limit` if it never does. From here on the connect Context no longer ends the connection at
  // once: cancelling it would cut the close frame off, and `limit` bounds the wait anyway.
  void startClose(std::uint16_t code, std::chrono::milliseconds limit) {
    ctxHook_.reset();
    {
      std::lock_guard lock(mu_);
      if (failure_) return;
    }
    auto job = std::make_shared<WriteJob>();
    job->kind = WriteJob::Kind::Close;
    job->code = code;
    net::post(ioc_, [this, job, limit] {
      closeTimer_.expires_after(limit);
      closeTimer_.async_wait([this, limit](boost::system::error_code ec) {
        if (ec) return;
        failConnection(Error("websocket: the server did not answer the close frame within " +
                                 std::to_string(limit.count()) + " ms",
                             errWsAborted));
      });
      writeQueue_.push_back(job);
      pump();
    });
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
      socket().async_connect(where, [this](boost::system::error_code ec) { onTcpConnected(ec); });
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
                              net::async_connect(socket(), results,
                                                 [this](boost::system::error_code ec2, const tcp::endpoint&) {
                                                   onTcpConnected(ec2);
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
    boost::system::error_code ignored;
    socket().set_option(tcp::no_delay(true), ignored);
    if (!secure_) {
      upgrade();
      return;
    }
    SSL* ssl = secure_->native_handle();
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
    secure_->async_handshake(ssl::stream_base::client, [this](boost::system::error_code ec2) { onTlsHandshake(ec2); });
  }

  void onTlsHandshake(boost::system::error_code ec) {
    if (ended()) return;
    if (ec) {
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

  void upgrade() {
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

  void readUpgradeAnswer() {
    upgradeParser_.emplace();
    withStream([this](auto& stream) {
      http::async_read(stream, upgradeBuffer_, *upgradeParser_,
                       [this](boost::system::error_code ec, std::size_t) { onUpgraded(ec); });
    });
  }

  void onUpgraded(boost::system::error_code ec) {
    if (ec) {
      upgradeParser_.reset();
      if (ended()) return;
      // An answer that is not HTTP at all, or one that broke off.
      bool malformed = ec.category() == http::make_error_code(http::error::bad_version).category() &&
                       ec != http::error::end_of_stream && ec != http::error::partial_message;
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
      std::lock_guard lock(mu_);
      if (failure_) return;  // ended meanwhile; the caller may have taken the answer already
      response_.status = status;
      for (const auto& field : answer) {
        response_.headers.add(std::string(field.name_string()), std::string(field.value()));
      }
      if (status != 101) response_.body = answer.body().substr(0, HandshakeResponse::kMaxBody);
    }
    const char* invalid = nullptr;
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
    auto room = input_.reset(std::max(kReadBuffer, early.size()));
    input_.filled(net::buffer_copy(net::buffer(room.data(), room.size()), early));
    upgradeBuffer_ = beast::flat_buffer();
    handshakeTimer_.cancel();
    {
      std::lock_guard lock(mu_);
      connected_ = true;
    }
    cv_.notify_all();
  }

  // ---- reading --------------------------------------------------------------------------
  //
  // From the first read() on, the internal thread reads the socket in large chunks, takes the
  // frames apart and queues whole messages, bounded by count and bytes: once the queue is full
  // it stops until read() has taken half of it. The read deadline is checked lazily: reads only
  // stamp the time, and one pending timer re-arms itself for the deadline that follows from the
  // stamp when it fires.

  Result<std::string> read() {
    CallScope scope(*this);
    std::unique_lock lock(mu_);
    if (reading_) return fail("websocket: another read() is already waiting");
    // Messages read before the connection ended are still delivered, unless it was ended from
    // this side (abort, a failed write, close(), the connect Context).
    if (failure_ && (!failureFromRead_ || readAhead_.empty())) return fail(*failure_);
    if (readAhead_.empty()) {
      reading_ = true;
      auto since = std::chrono::steady_clock::now();
      waitingSince_ = since;
      if (!readStarted_) {
        readStarted_ = true;
        net::post(ioc_, [this] { startReading(); });
      }
      // While messages stream in, the next one is usually only microseconds away: looking for
      // it briefly before sleeping saves both threads a wake-up per message.
      lock.unlock();
      for (unsigned spins = 1; readAhead_.mayBeEmpty(); ++spins) {
        relaxCpu();
        if (spins % 64 == 0 && std::chrono::steady_clock::now() - since >= kReadSpin) break;
      }
      lock.lock();
      sleeping_ = true;
      readCv_.wait(lock, [&] { return !readAhead_.empty() || failure_.has_value(); });
      sleeping_ = false;
      reading_ = false;
      waitingSince_.reset();
      if (failure_ && (!failureFromRead_ || readAhead_.empty())) return fail(*failure_);
    }
    std::string out = readAhead_.pop();
    if (readPaused_ && !failure_ && readAhead_.drainedEnough()) {
      readPaused_ = false;
      net::post(ioc_, [this] { resumeReading(); });
    }
    return out;
  }

  // Internal thread: the first read() arrived.
  void startReading() {
    if (ended()) return;
    if (readTimeout_) waitReadTimer(std::chrono::steady_clock::now() + *readTimeout_);
    readingOn_ = true;
    processInput();
  }

  void resumeReading() {
    if (ended() || !readingOn_) return;
    processInput();
  }

  // Internal thread: takes apart what the buffer holds, then reads more. Stops while the queue
  // is full (or the connection has ended).
  void processInput() {
    for (;;) {
      if (readActive_ || !readingOn_ || receivedClose_) return;
      if (message_.inFrame()) {
        std::string_view pending = input_.pending();
        auto take = static_cast<std::size_t>(std::min<std::uint64_t>(pending.size(), message_.remaining()));
        if (take > 0) {
          if (!message_.append(pending.substr(0, take))) return invalidText();
          input_.consume(take);
        }
        if (message_.remaining() > 0) {
          if (message_.remaining() >= kDirectRead) {
            readDirect();
          } else {
            readMore();
          }
          return;
        }
        if (message_.endFrame() && !finishMessage()) return;
        continue;
      }
      detail::WsFrameHeader header;
      const char* why = "";
      std::string_view available = input_.pending();
      auto parsed = detail::parseServerFrameHeader(available, header, why);
      if (parsed == detail::WsHeaderResult::Invalid) {
        protocolError(std::string("the server sent ") + why, kCloseProtocolError);
        return;
      }
      if (parsed == detail::WsHeaderResult::Incomplete ||
          (detail::isControl(header.opcode) && available.size() < header.headerSize + header.length)) {
        readMore();
        return;
      }
      if (detail::isControl(header.opcode)) {
        std::string_view payload = available.substr(header.headerSize, header.length);
        input_.consume(header.headerSize + header.length);
        if (!onControl(header.opcode, payload)) return;
        continue;
      }
      if (!startDataFrame(header)) return;
      input_.consume(header.headerSize);
    }
  }

  bool startDataFrame(const detail::WsFrameHeader& header) {
    switch (message_.beginFrame(header, maxMessageSize_)) {
      case detail::WsFrameStart::Ok:
        return true;
      case detail::WsFrameStart::ContinuationWithoutMessage:
        protocolError("the server continued a message it never began", kCloseProtocolError);
        return false;
      case detail::WsFrameStart::MessageInsideMessage:
        protocolError("the server began a message inside another one", kCloseProtocolError);
        return false;
      case detail::WsFrameStart::TooLarge:
        break;
    }
    protocolError("", kCloseTooBig);
    return false;
  }

  void invalidText() { protocolError("the server sent text that is not UTF-8", kCloseInvalidText); }

  // A whole message arrived; false when reading has to stop (the queue is full).
  bool finishMessage() {
    if (!message_.finishMessage()) {
      invalidText();
      return false;
    }
    if (closeSent_) {
      message_.drop();  // after close() only the server's close frame matters
      return true;
    }
    bool wake = false;
    bool more = false;
    {
      std::lock_guard lock(mu_);
      if (failure_) return false;
      more = readAhead_.push(message_.take());
      wake = sleeping_;
      readPaused_ = !more;
    }
    if (wake) readCv_.notify_one();
    return more;
  }

  // Reads into the free end of the buffer.
  void readMore() {
    auto room = input_.freeSpace();
    readActive_ = true;
    withStream([this, room](auto& stream) {
      stream.async_read_some(net::buffer(room.data(), room.size()),
                             [this](boost::system::error_code ec, std::size_t n) { onRead(ec, n, false); });
    });
  }

  // Reads the rest of a large frame straight into the message.
  void readDirect() {
    auto room = message_.directSpace();
    readActive_ = true;
    withStream([this, room](auto& stream) {
      stream.async_read_some(net::buffer(room.data(), room.size()),
                             [this](boost::system::error_code ec, std::size_t n) { onRead(ec, n, true); });
    });
  }

  void onRead(boost::system::error_code ec, std::size_t n, bool direct) {
    readActive_ = false;
    if (ec) {
      if (direct) message_.directFailed();
      if (transportClosed_) return;
      failConnection(Error("websocket: the connection was lost: " + ec.message(), errWsConnectionLost),
                     /*closeNow=*/true, /*fromRead=*/!closeSent_);
      closeTransport();  // also when the connection had ended already, waiting for a close frame
      return;
    }
    if (readTimeout_) lastFrame_ = std::chrono::steady_clock::now();
    if (direct) {
      if (!message_.directArrived(n)) return invalidText();
    } else {
      input_.filled(n);
    }
    processInput();
  }

  // A ping, pong or close frame; false when reading ends with it.
  bool onControl(WsOpcode opcode, std::string_view payload) {
    try {
      if (opcode == WsOpcode::Ping) {
        queueControl(WsOpcode::Pong, payload);
        if (onPing_) onPing_(payload);
        return true;
      }
      if (opcode == WsOpcode::Pong) {
        if (onPong_) onPong_(payload);
        return true;
      }
    } catch (...) {
      // A throwing handler must not take the connection's thread down with it.
      return true;
    }
    detail::WsClose received;
    std::string why;
    if (!detail::parseClosePayload(payload, received, why)) {
      protocolError("the server sent " + why, kCloseProtocolError);
      return false;
    }
    const auto [code, reason] = received;
    receivedClose_ = true;
    recordClose(code, reason);
    failConnection(Error(detail::describeClose(code, reason), errWsClosed), /*closeNow=*/false, /*fromRead=*/!closeSent_);
    if (closeSent_) {
      // The answer to close(): the handshake is complete.
      completeClose(std::nullopt);
      finishClose();
    } else {
      closeAfterWrite_ = true;
      queueControl(WsOpcode::Close, detail::closePayload(code, reason));
    }
    return false;
  }

  // The server broke the protocol: tell it why with a close frame, then end the transport.
  void protocolError(std::string why, std::uint16_t code) {
    Error err = code == kCloseTooBig
                    ? Error("websocket: a message from the server is larger than " + std::to_string(maxMessageSize_) +
                                " bytes",
                            errWsMessageTooLarge)
                    : Error("websocket: the server broke the protocol: " + why, errWsProtocol);
    receivedClose_ = true;  // nothing more is read
    failConnection(err, /*closeNow=*/false, /*fromRead=*/true);
    if (closeSent_) {
      finishClose();
      return;
    }
    closeAfterWrite_ = true;
    queueControl(WsOpcode::Close, detail::closePayload(code, ""));
    // Bounded even when the server does not take the frame.
    closeTimer_.expires_after(handshakeTimeout_);
    closeTimer_.async_wait([this](boost::system::error_code ec) {
      if (!ec) closeTransport();
    });
  }

  void recordClose(std::uint16_t code, std::string_view reason) {
    std::lock_guard lock(mu_);
    if (closeCode_ != 0 || code == 0) return;
    closeCode_ = code;
    closeReason_ = std::string(reason);
  }

  // Internal thread: the one pending wait of the read deadline.
  void waitReadTimer(std::chrono::steady_clock::time_point due) {
    readTimer_.expires_at(due);
    readTimer_.async_wait([this](boost::system::error_code ec) {
      if (ec) return;
      auto now = std::chrono::steady_clock::now();
      std::chrono::steady_clock::time_point next;
      {
        std::lock_guard lock(mu_);
        if (failure_) return;
        // Only a read() that waits for a message can time out; the time before it began and
        // the time it spent waiting before the last frame do not count.
        bool waiting = waitingSince_.has_value() && readAhead_.empty();
        next = waiting ? std::max(*waitingSince_, lastFrame_) + *readTimeout_ : now + *readTimeout_;
      }
      if (now < next) {
        waitReadTimer(next);
        return;
      }
      failConnection(Error("websocket: no frame from the server for " + std::to_string(readTimeout_->count()) + " ms",
                           errWsReadTimeout),
                     /*closeNow=*/true, /*fromRead=*/true);
    });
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

  // Internal thread: a frame the connection sends by itself (pong, close answer), ahead of
  // the queued writes.
  void queueControl(WsOpcode opcode, std::string_view payload) {
    controlQueue_.push_back(detail::makeClientFrame(opcode, payload, maskKeys_()));
    pump();
  }

  // Internal thread: starts the next frame when none is in flight.
  void pump() {
    if (writing_ || transportClosed_) return;
    if (!controlQueue_.empty()) {
      outFrame_ = std::move(controlQueue_.front());
      controlQueue_.pop_front();
      startWrite(nullptr);
      return;
    }
    while (!writeQueue_.empty()) {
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
      outFrame_ = detail::frameOf(*job, maskKeys_());
      startWrite(job);
      return;
    }
  }

  void startWrite(std::shared_ptr<WriteJob> job) {
    writing_ = true;
    withStream([this, job = std::move(job)](auto& stream) mutable {
      net::async_write(stream, net::buffer(outFrame_),
                       [this, job = std::move(job)](boost::system::error_code ec, std::size_t) { onWritten(job, ec); });
    });
  }

  void onWritten(const std::shared_ptr<WriteJob>& job, boost::system::error_code ec) {
    writing_ = false;
    outFrame_ = std::string();
    if (!job) {
      // A frame of the connection's own (pong, close frame).
      if (ec) {
        failConnection(Error("websocket: sending failed: " + ec.message(), errWsConnectionLost));
        closeTransport();
      } else if (closeAfterWrite_ && controlQueue_.empty()) {
        finishClose();  // the close frame is out: nothing follows it
      } else {
        pump();
      }
      return;
    }
    if (ec) {
      Error err = [&] {
        std::lock_guard lock(mu_);
        return failure_.value_or(Error("websocket: sending failed: " + ec.message(), errWsConnectionLost));
      }();
      {
        std::lock_guard lock(mu_);
        job->done = true;
        job->error = err;
      }
      cv_.notify_all();
      failConnection(err);
      closeTransport();
      return;
    }
    if (job->kind == WriteJob::Kind::Close) {
      // Done once the server's close frame arrives; keep reading for it.
      closeSent_ = true;
      closeJob_ = job;
      readingOn_ = true;
      if (!readActive_) processInput();
      return;
    }
    {
      std::lock_guard lock(mu_);
      job->done = true;
    }
    cv_.notify_all();
    pump();
  }

  void completeClose(std::optional<Error> err) {
    if (!closeJob_) return;
    {
      std::lock_guard lock(mu_);
      closeJob_->done = true;
      closeJob_->error = std::move(err);
    }
    closeJob_.reset();
    cv_.notify_all();
  }

  // ---- state ----------------------------------------------------------------------------

  const detail::WsEndpoint endpoint_;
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

Result<std::unique_ptr<WebSocketClient>> WebSocketClient::connect(const Context& ctx, std::string_view url,
                                                                  const WebSocketOptions& options,
                                                                  HandshakeResponse* response) {
  if (response) *response = {};
  auto endpoint = detail::parseWsEndpoint(url);
  if (!endpoint) return fail(endpoint.error());
  if (auto ok = detail::checkUpgradeHeaders(options.headers); !ok) return fail(ok.error());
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
  if (!detail::isSendableCloseCode(code)) return fail("websocket: " + std::to_string(code) + " is not a close code to send");
  if (reason.size() > kMaxCloseReason) return fail("websocket: a close reason is at most 123 bytes");
  if (impl_->ended()) return {};
  auto result = impl_->submit(WriteJob::Kind::Close, std::string(reason), code, timeout);
  if (!result && is(result.error(), errWsClosed)) return {};
  return result;
}

void WebSocketClient::abort() { impl_->failConnection(errWsAborted); }

void WebSocketClient::closeInBackground(std::uint16_t code, std::chrono::milliseconds limit) {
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
