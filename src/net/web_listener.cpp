#include "net/web_listener.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include <cerrno>
#include <csignal>
#include <pthread.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>

#include "net/web_listener_buffers.hpp"
#include "util/log.hpp"

namespace mervik {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

std::optional<std::string_view> WebRequest::queryValue(std::string_view name) const {
  // The first match wins, so "a=1&a=2" gives "1" for "a". The view is valid as long as this
  // request and its query are unchanged.
  for (const auto& [key, value] : query) {
    if (key == name) return value;
  }
  return std::nullopt;
}

std::string_view WebRequest::header(std::string_view name) const {
  auto value = headers.get(name);
  // A missing header and an empty one look the same to the caller.
  return value ? *value : std::string_view();
}

WebResponse WebResponse::text(int status, std::string_view body, std::string_view contentType) {
  WebResponse r;
  r.status = status;
  r.headers.set("Content-Type", std::string(contentType));
  r.body = std::string(body);
  return r;
}

namespace {

// How long a refused connection keeps reading (and discarding) after the answer, so the client
// sees the answer instead of a reset caused by its unread body.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr std::size_t kReadChunk = 64 * 1024;
// Bytes of a file body read and written at a time where sendfile(2) cannot be used.
constexpr std::size_t kFileChunk = 256 * 1024;
// Bytes of a file body one connection sends before it lets the others on its I/O thread go on.
constexpr std::uint64_t kFileTurnBytes = 4 * 1024 * 1024;

// The size a frame header may announce before the connection is refused at once: twice the
// message limit, so that a message a little too large still goes the polite way of onRead (read
// on, then closed with 1009 once the limit is passed).
std::size_t headerLimit(std::size_t maxMessage) {
  const std::size_t most = std::numeric_limits<std::size_t>::max();
  return maxMessage > most / 2 ? most : std::max<std::size_t>(2 * maxMessage, 1);
}
// How long stop() gives WebSocket clients to answer the close frame.
constexpr auto kPoliteStop = std::chrono::milliseconds(500);
// How long stop() waits for connections to wind down once their sockets are closed.
constexpr auto kStopPatience = std::chrono::seconds(5);

class Session {
 public:
  virtual ~Session() = default;
  // Starts a polite end (a WebSocket close frame); called from any thread.
  virtual void shutdown() = 0;
  // Ends the connection at once; called from any thread.
  virtual void forceClose() = 0;
};

// sendfile(2) has no MSG_NOSIGNAL: a client that went away would raise SIGPIPE and end the
// process. The I/O threads, the only ones that call it, keep the signal blocked, and a write
// that met EPIPE takes the signal left pending on its thread.
void blockSigpipe() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

void takePendingSigpipe() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  const timespec now{};
  while (sigtimedwait(&pipe, nullptr, &now) == SIGPIPE) {
  }
}

// The peer sent something that is not HTTP (as opposed to closing, resetting or timing out).
bool isMalformedHttp(const beast::error_code& ec) {
  // Beast's HTTP errors share one category, so any of its codes serves to fetch it. Size limit
  // errors belong to it too, which is why callers test for those before calling this.
  return ec.category() == beast::error_code(http::error::bad_method).category() && ec != http::error::end_of_stream &&
         ec != http::error::partial_message;
}

}  // namespace

struct WebListener::Impl {
  Impl(WebListenerOptions o, WebService& s) : options(std::move(o)), service(s) {}

  WebListenerOptions options;
  WebService& service;

  // Declared before the I/O context so that sessions destroyed with its pending handlers can
  // still unregister.
  std::mutex sessionsMu;
  std::condition_variable sessionsCv;
  // Keyed by raw pointer because a session removes itself in its destructor, when its weak pointer
  // has already expired.
  std::map<Session*, std::weak_ptr<Session>> sessions;

  std::unique_ptr<asio::io_context> ioc = std::make_unique<asio::io_context>();
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<asio::thread_pool> workers;
  std::vector<std::thread> threads;
  // Atomic because the I/O threads read it without a lock.
  std::atomic<bool> stopping{false};
  std::uint16_t boundPort = 0;
  // Held for the whole of start() and stop(), so the two cannot overlap.
  std::mutex lifeMu;
  bool started = false;
  bool stopped = false;

  void add(Session* s, std::weak_ptr<Session> w) {
    std::lock_guard lock(sessionsMu);
    sessions.emplace(s, std::move(w));
  }
  void remove(Session* s) {
    std::lock_guard lock(sessionsMu);
    sessions.erase(s);
    // Wakes stop(), which waits for the map to become empty.
    sessionsCv.notify_all();
  }
  void accept();
};

namespace {

using Impl = WebListener::Impl;

class WsSession final : public Session, public WebSocketPeer, public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(Impl& server, beast::tcp_stream&& stream) : server_(server), ws_(std::move(stream)) {}
  ~WsSession() override { server_.remove(this); }

  void run(http::request<http::string_body> request, HttpHeaders headers, WebSocketOpener open) {
    server_.add(this, weak_from_this());
    request_ = std::move(request);
    open_ = std::move(open);
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout timeouts;
    timeouts.handshake_timeout = std::chrono::seconds(10);
    timeouts.idle_timeout = server_.options.webSocketIdleTimeout;
    timeouts.keep_alive_pings = true;
    ws_.set_option(timeouts);
    ws_.set_option(websocket::stream_base::decorator([headers = std::move(headers)](websocket::response_type& res) {
      for (const auto& field : headers) {
        if (validHttpFieldName(field.name) && validHttpFieldValue(field.value)) res.set(field.name, field.value);
      }
    }));
    // Messages are measured in onRead. Beast's own limit is only a backstop for frame headers
    // that claim a size no message may have (up to 2^63 bytes): those are refused as soon as
    // the header arrives, instead of waiting for a payload that never comes.
    ws_.read_message_max(headerLimit(server_.options.maxWebSocketMessage));
    ws_.async_accept(request_, beast::bind_front_handler(&WsSession::onAccept, shared_from_this()));
  }

  void shutdown() override { close(1001, "server stopping"); }

  void forceClose() override {
    // Socket work has to run on the strand. Because this only posts, it can also be called with
    // mu_ held, as send() does.
    asio::post(ws_.get_executor(), [self = shared_from_this()] {
      beast::error_code ec;
      beast::get_lowest_layer(self->ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(self->ws_).close();
    });
  }

  bool send(std::string text) override {
    std::lock_guard lock(mu_);
    if (ended_ || closing_) return false;
    // The total includes the message now being written, until onWrite subtracts it. With a limit
    // of 1000 and 900 bytes queued, a 100-byte text is accepted and a 101-byte one drops the
    // client.
    if (queuedBytes_ + text.size() > server_.options.maxWebSocketQueue) {
      // A close frame would wait behind what the client does not read: drop it at once.
      logf("web listener: dropping a WebSocket client that does not read (%zu bytes queued)", queuedBytes_);
      closing_ = true;
      forceClose();
      return false;
    }
    queuedBytes_ += text.size();
    queue_.push_back(std::move(text));
    kickLocked();
    return true;
  }

  void close(std::uint16_t code, std::string reason) override {
    std::lock_guard lock(mu_);
    // The first close wins; a later code and reason are ignored.
    if (ended_ || closing_) return;
    beginCloseLocked(code, std::move(reason));
  }

 private:
  void beginCloseLocked(std::uint16_t code, std::string reason) {
    closing_ = true;
    closeCode_ = code;
    closeReason_ = std::move(reason);
    kickLocked();
  }

  void kickLocked() {
    // Needs mu_ held. Beast allows one write at a time, so writing_ marks that a write chain
    // exists and a second one is not started; it will find the new work itself.
    if (writing_ || !accepted_) return;
    writing_ = true;
    asio::post(ws_.get_executor(), [self = shared_from_this()] { self->writeNext(); });
  }

  void onAccept(beast::error_code ec) {
    if (ec) return end();
    {
      std::lock_guard lock(mu_);
      // Set before the opener runs, so that a message sent from inside it starts a write at once.
      accepted_ = true;
    }
    WebSocketOpener open = std::move(open_);
    // Drops whatever the opener captured instead of keeping it for the life of the connection.
    open_ = nullptr;
    request_ = {};
    try {
      handler_ = open(shared_from_this());
    } catch (const std::exception& e) {
      logf("web listener: opening a WebSocket failed: %s", e.what());
    }
    // Reading still starts below, because the closing handshake needs the client's close frame to
    // be read.
    if (!handler_) close(1011, "internal error");
    read();
  }

  // Messages are read piece by piece and measured here rather than by Beast's own limit: when
  // Beast refuses an oversized message it closes the socket while the client is still sending,
  // and the client then sees a reset instead of the close code.
  void read() {
    ws_.async_read_some(readBuffer_, kReadChunk, beast::bind_front_handler(&WsSession::onRead, shared_from_this()));
  }

  void onRead(beast::error_code ec, std::size_t) {
    if (ec) return end();
    if (discarding_) {
      readBuffer_.consume(readBuffer_.size());
      web_listener_buffers::releaseIfGrown(readBuffer_);
      return read();
    }
    if (readBuffer_.size() > server_.options.maxWebSocketMessage) return refuseMessage(1009, "message too big");
    if (!ws_.is_message_done()) return read();
    if (!ws_.got_text()) return refuseMessage(1003, "binary messages are not accepted");
    // A flat buffer holds the message in one piece: the handler reads it in place rather than
    // from a copy, which would double the peak of a large message.
    const auto data = readBuffer_.data();
    const std::string_view text(static_cast<const char*>(data.data()), data.size());
    bool closing;
    {
      std::lock_guard lock(mu_);
      closing = closing_;
    }
    if (handler_ && !closing) {
      try {
        handler_->onMessage(text);
      } catch (const std::exception& e) {
        logf("web listener: a WebSocket message handler failed: %s", e.what());
        close(1011, "internal error");
      }
    }
    readBuffer_.consume(readBuffer_.size());
    web_listener_buffers::releaseIfGrown(readBuffer_);
    read();
  }

  // Closes with `code` and drops everything the client still sends until its close frame.
  void refuseMessage(std::uint16_t code, std::string reason) {
    discarding_ = true;
    readBuffer_.consume(readBuffer_.size());
    web_listener_buffers::releaseIfGrown(readBuffer_);
    close(code, std::move(reason));
    read();
  }

  void writeNext() {
    std::unique_lock lock(mu_);
    if (ended_) {
      writing_ = false;
      return;
    }
    if (!queue_.empty()) {
      // Moved to a member because the bytes must stay in place until onWrite; the queue may change
      // in the meantime.
      current_ = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      ws_.text(true);
      ws_.async_write(asio::buffer(current_), beast::bind_front_handler(&WsSession::onWrite, shared_from_this()));
      return;
    }
    // Reached only with an empty queue, so texts accepted before the close are sent ahead of the
    // close frame.
    if (closing_ && !closeSent_) {
      closeSent_ = true;
      websocket::close_reason reason(static_cast<websocket::close_code>(closeCode_), closeReason_);
      lock.unlock();
      ws_.async_close(reason, beast::bind_front_handler(&WsSession::onClosed, shared_from_this()));
      return;
    }
    // The chain ends here, and the next kickLocked() starts a new one. Clearing the flag under the
    // same lock as the queue check means that a concurrent send() is not missed.
    writing_ = false;
  }

  void onWrite(beast::error_code ec, std::size_t) {
    {
      std::lock_guard lock(mu_);
      queuedBytes_ -= current_.size();
    }
    web_listener_buffers::release(current_);
    if (ec) return end();
    writeNext();
  }

  // The read loop ends once the close handshake is over (bounded by the handshake timeout).
  void onClosed(beast::error_code) {
    std::lock_guard lock(mu_);
    writing_ = false;
  }

  void end() {
    // Both the read and the write chain can fail and arrive here, but onClose must run once.
    if (endedCalled_) return;
    endedCalled_ = true;
    {
      std::lock_guard lock(mu_);
      ended_ = true;
      queue_.clear();
      queuedBytes_ = current_.size();  // a write still in flight subtracts its own size
    }
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).close();
    // Moving the pointer out also breaks the ownership cycle that exists if the handler keeps the
    // peer it was given.
    if (auto handler = std::move(handler_)) {
      try {
        handler->onClose();
      } catch (const std::exception& e) {
        logf("web listener: a WebSocket close handler failed: %s", e.what());
      }
    }
  }

  Impl& server_;
  websocket::stream<beast::tcp_stream> ws_;
  http::request<http::string_body> request_;
  WebSocketOpener open_;
  std::shared_ptr<WebSocketHandler> handler_;
  beast::flat_buffer readBuffer_;
  std::string current_;
  bool endedCalled_ = false;  // strand only
  bool discarding_ = false;   // strand only

  // Guards the fields below. Those above belong to the strand once the session runs.
  std::mutex mu_;
  std::deque<std::string> queue_;
  std::size_t queuedBytes_ = 0;
  bool accepted_ = false;
  bool writing_ = false;
  bool closing_ = false;
  bool closeSent_ = false;
  bool ended_ = false;
  std::uint16_t closeCode_ = 1000;
  std::string closeReason_;
};

class HttpSession final : public Session, public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(Impl& server, tcp::socket socket)
      : server_(server), executor_(socket.get_executor()), fileTimer_(executor_), stream_(std::move(socket)) {}
  ~HttpSession() override { server_.remove(this); }

  void run() {
    server_.add(this, weak_from_this());
    beast::error_code ec;
    auto remote = stream_.socket().remote_endpoint(ec);
    if (!ec) peerAddress_ = remote.address().to_string();
    readHeader();
  }

  void shutdown() override { forceClose(); }
  // Posted to the saved executor: after an upgrade the stream has been moved away.
  void forceClose() override {
    asio::post(executor_, [self = shared_from_this()] { self->closeNow(); });
  }

 private:
  using Step = void (HttpSession::*)(beast::error_code, std::size_t);
  // The bound shared pointer keeps the session alive while an operation is pending; when none is
  // left, the session is destroyed.
  auto bind(Step step) { return beast::bind_front_handler(step, shared_from_this()); }

  void closeNow() {
    if (upgraded_) return;
    // A handler may still be running on a worker; write() sees this flag and drops its answer.
    closed_ = true;
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }

  void readHeader() {
    if (closed_ || server_.stopping) return closeNow();
    // A parser handles a single message, so each request gets a new one. buffer_ is kept because
    // it may already hold the start of the next request.
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(server_.options.maxHeaderBytes));
    // The limit is set once the head is known; Beast's default would refuse large declared
    // lengths while still reading the head.
    parser_->body_limit(boost::none);
    forceClose_ = false;
    // Covers the whole head, including the idle wait before a following request on the same
    // connection.
    stream_.expires_after(server_.options.headerTimeLimit);
    http::async_read_header(stream_, buffer_, *parser_, bind(&HttpSession::onHeader));
  }

  void onHeader(beast::error_code ec, std::size_t) {
    if (ec) {
      // Has to be tested first, because isMalformedHttp() would accept this error as well.
      if (ec == http::error::header_limit) return refuse(431, "the request header is too large\n");
      if (isMalformedHttp(ec)) return refuse(400, "malformed request\n");
      return closeNow();
    }
    auto& req = parser_->get();
    version_ = req.version();
    keepAlive_ = req.keep_alive();
    head_ = WebRequest{};
    head_.method = std::string(req.method_string());
    head_.target = std::string(req.target());
    head_.peerAddress = peerAddress_;
    for (const auto& field : req) head_.headers.add(std::string(field.name_string()), std::string(field.value()));
    if (!parseTarget()) return refuse(400, "malformed request target\n");
    isHead_ = head_.method == "HEAD";

    // Upgrades take their own path: the service's upgrade() decides them, and screen() is not
    // called.
    if (websocket::is_upgrade(req)) return decideUpgrade();

    RequestScreen screen;
    try {
      screen = server_.service.screen(head_);
    } catch (const std::exception& e) {
      logf("web listener: screening a request failed: %s", e.what());
      screen.answer = WebResponse::text(500, "internal error\n");
    }
    const bool hasBody = parser_->chunked() || parser_->content_length().value_or(0) > 0;
    if (screen.answer) {
      // The body is not read, so the connection cannot carry another request after it.
      if (hasBody) forceClose_ = true;
      return write(std::move(*screen.answer));
    }
    // Refuses a declared length before any body is awaited. A chunked body declares none, so the
    // parser's limit set below catches it while reading, and onBody gives the same 413.
    if (parser_->content_length() && *parser_->content_length() > screen.bodyLimit) {
      return refuse(413, "the request body is too large\n");
    }
    parser_->body_limit(screen.bodyLimit);
    if (hasBody && version_ >= 11 && equalsIgnoreCase(req[http::field::expect], "100-continue")) {
      // Static because the buffer only refers to the text, which must outlive this function until
      // the write completes.
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      stream_.expires_after(server_.options.bodyTimeLimit);
      asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()), bind(&HttpSession::onContinueSent));
      return;
    }
    readBody();
  }

  bool parseTarget() {
    std::string_view target = head_.target;
    // Accepts targets that start with a slash; "*" and absolute URLs get 400. "/a%20b?x=1" gives
    // the path "/a b" and the parameter x with value "1".
    if (!target.starts_with("/")) return false;
    auto view = boost::urls::parse_origin_form(target);
    if (!view) return false;
    head_.path = view->path();
    if (head_.path.empty()) head_.path = "/";
    for (auto param : view->params()) head_.query.emplace_back(param.key, param.value);
    return true;
  }

  void onContinueSent(beast::error_code ec, std::size_t) {
    if (ec) return closeNow();
    readBody();
  }

  void readBody() {
    // Without a body the message is complete once its head is parsed, so there is nothing to read.
    if (parser_->is_done()) return onBody({}, 0);
    // Beast reads at most the buffer's free room (at least 512 bytes) at a time; room for 64 KiB
    // keeps large uploads from taking one read per 512 bytes.
    buffer_.reserve(kReadChunk);
    stream_.expires_after(server_.options.bodyTimeLimit);
    http::async_read(stream_, buffer_, *parser_, bind(&HttpSession::onBody));
  }

  void onBody(beast::error_code ec, std::size_t) {
    if (ec) {
      // A client that went away mid-upload: the partial body is dropped with this session.
      if (ec == http::error::body_limit) return refuse(413, "the request body is too large\n");
      if (isMalformedHttp(ec)) return refuse(400, "malformed request body\n");
      return closeNow();
    }
    keepAlive_ = parser_->get().keep_alive();
    // The body must be taken before the parser that owns it is reset.
    head_.body = std::move(parser_->get().body());
    parser_.reset();
    auto self = shared_from_this();
    // The handler may block, so it runs on the pool. Its answer is posted back because the stream
    // may be used on the strand only.
    asio::post(*server_.workers, [self] {
      WebResponse response;
      try {
        response = self->server_.service.handle(std::move(self->head_));
      } catch (const std::exception& e) {
        logf("web listener: a request handler failed: %s", e.what());
        response = WebResponse::text(500, "internal error\n");
      }
      auto shared = std::make_shared<WebResponse>(std::move(response));
      asio::post(self->executor_, [self, shared] { self->write(std::move(*shared)); });
    });
  }

  void decideUpgrade() {
    auto self = shared_from_this();
    asio::post(*server_.workers, [self] {
      auto decision = std::make_shared<UpgradeDecision>();
      try {
        *decision = self->server_.service.upgrade(self->head_);
      } catch (const std::exception& e) {
        logf("web listener: an upgrade handler failed: %s", e.what());
        decision->refusal = WebResponse::text(500, "internal error\n");
      }
      asio::post(self->executor_, [self, decision] { self->finishUpgrade(std::move(*decision)); });
    });
  }

  void finishUpgrade(UpgradeDecision decision) {
    // The connection may have been closed, or the listener stopped, while the worker was deciding.
    if (closed_ || server_.stopping) return closeNow();
    if (decision.refusal || !decision.open) {
      forceClose_ = true;
      return write(decision.refusal ? std::move(*decision.refusal) : WebResponse::text(500, "internal error\n"));
    }
    // Set before the stream is moved away, so that a closeNow() still queued leaves the moved-from
    // stream alone.
    upgraded_ = true;
    auto ws = std::make_shared<WsSession>(server_, std::move(stream_));
    // run() registers the new session while this one is still alive, so the map never looks empty
    // to stop() in between.
    ws->run(parser_->release(), std::move(decision.headers), std::move(decision.open));
  }

  void refuse(int status, std::string_view text) {
    forceClose_ = true;
    write(WebResponse::text(status, text));
  }

  // Combines the client's wish, this side's decision to close and the state of the listener; it
  // sets the header in write() and decides what follows in onWritten().
  bool keepAlive() const { return keepAlive_ && !forceClose_ && !server_.stopping; }

  template <typename Message>
  void setHead(Message& res, const WebResponse& r) {
    res.version(version_ ? version_ : 11);
    res.result(static_cast<unsigned>(r.status));
    for (const auto& field : r.headers) {
      // A field that would break the framing is dropped rather than sent.
      if (validHttpFieldName(field.name) && validHttpFieldValue(field.value)) res.set(field.name, field.value);
    }
    res.keep_alive(keepAlive());
  }

  void write(WebResponse r) {
    if (closed_) return;
    onSent_ = std::move(r.onSent);
    if (r.file) return writeFile(std::move(r));
    response_.emplace();
    auto& res = *response_;
    setHead(res, r);
    // A HEAD answer announces the length the GET body would have.
    const std::size_t size = r.body.size();
    res.body() = isHead_ ? std::string() : std::move(r.body);
    res.prepare_payload();
    if (isHead_ && size > 0) res.content_length(size);
    stream_.expires_after(server_.options.bodyTimeLimit);
    http::async_write(stream_, res, bind(&HttpSession::onWritten));
  }

  // A file body: the head through Beast, then the bytes straight from the file (sendfile, or
  // chunks read as the socket takes them). Either runs on the I/O thread: reads of a local
  // file, mostly from the page cache, short next to the socket's pace.
  void writeFile(WebResponse r) {
    file_ = std::move(*r.file);
    fileSent_ = 0;
    fileResponse_.emplace();
    auto& res = *fileResponse_;
    setHead(res, r);
    res.content_length(file_.length);
    res.body().data = nullptr;
    res.body().more = true;
    fileSerializer_.emplace(res);
    stream_.expires_after(server_.options.bodyTimeLimit);
    http::async_write_header(stream_, *fileSerializer_, bind(&HttpSession::onFileHead));
  }

  void onFileHead(beast::error_code ec, std::size_t) {
    if (ec) return endFile(ec);
    if (isHead_ || file_.length == 0) return endFile({});
    stream_.socket().native_non_blocking(true, ec);
    if (ec) return nextFileChunk();
    sendFileBody();
  }

  // The body goes from the page cache to the socket with sendfile(2): no copy through this
  // process. A few MiB per turn, then the connection yields its I/O thread to the others.
  void sendFileBody() {
    std::uint64_t budget = kFileTurnBytes;
    while (fileSent_ < file_.length && budget > 0) {
      off_t at = static_cast<off_t>(file_.offset + fileSent_);
      const auto want = static_cast<std::size_t>(std::min(file_.length - fileSent_, budget));
      const ssize_t n = ::sendfile(stream_.socket().native_handle(), file_.fd ? file_.fd->get() : -1, &at, want);
      if (n > 0) {
        fileSent_ += static_cast<std::uint64_t>(n);
        budget -= std::min<std::uint64_t>(budget, static_cast<std::uint64_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return waitWritable();
      // Files that cannot be sent this way (before any byte went) are read and written instead.
      if (n < 0 && (errno == EINVAL || errno == ENOSYS) && fileSent_ == 0) return nextFileChunk();
      if (n < 0 && errno == EPIPE) takePendingSigpipe();
      if (n == 0) logLine("web listener: a file body ended early; closing the connection");
      return endFile(n == 0 ? beast::error_code(asio::error::eof)
                            : beast::error_code(errno, boost::system::system_category()));
    }
    if (fileSent_ >= file_.length) return endFile({});
    waitWritable();
  }

  void waitWritable() {
    auto self = shared_from_this();
    fileTimer_.expires_after(server_.options.bodyTimeLimit);
    fileTimer_.async_wait([self](beast::error_code ec) {
      if (!ec) self->closeNow();  // the client stopped reading
    });
    stream_.socket().async_wait(tcp::socket::wait_write, [self](beast::error_code ec) {
      self->fileTimer_.cancel();
      if (ec) return self->endFile(ec);
      self->sendFileBody();
    });
  }

  void nextFileChunk() {
    if (fileChunk_.empty()) fileChunk_.resize(kFileChunk);
    const std::uint64_t left = file_.length - fileSent_;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, fileChunk_.size()));
    ssize_t got;
    do {
      got = ::pread(file_.fd ? file_.fd->get() : -1, fileChunk_.data(), want,
                    static_cast<off_t>(file_.offset + fileSent_));
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
      // The file shrank or failed after its length went out: the client must see a cut body.
      logLine("web listener: a file body ended early; closing the connection");
      return endFile(beast::error_code(asio::error::eof));
    }
    auto& body = fileResponse_->body();
    body.data = fileChunk_.data();
    body.size = static_cast<std::size_t>(got);
    body.more = fileSent_ + static_cast<std::uint64_t>(got) < file_.length;
    fileSent_ += static_cast<std::uint64_t>(got);
    stream_.expires_after(server_.options.bodyTimeLimit);
    http::async_write(stream_, *fileSerializer_, bind(&HttpSession::onFileChunk));
  }

  void onFileChunk(beast::error_code ec, std::size_t) {
    if (ec == http::error::need_buffer) ec = {};
    if (ec) return endFile(ec);
    if (fileSent_ < file_.length) return nextFileChunk();
    endFile({});
  }

  void endFile(beast::error_code ec) {
    fileSerializer_.reset();
    fileResponse_.reset();
    file_ = {};
    std::vector<char>().swap(fileChunk_);  // idle keep-alive connections hold no chunk
    onWritten(ec, 0);
  }

  void onWritten(beast::error_code ec, std::size_t) {
    response_.reset();
    auto sent = std::exchange(onSent_, nullptr);
    if (ec) return closeNow();
    if (sent) sent();
    if (!keepAlive()) return linger();
    readHeader();
  }

  // Half-closes and reads whatever the client still sends for a short while before closing,
  // so an unread request body does not turn into a reset that hides the answer.
  void linger() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    // Set once and not renewed in discard(), so a client that keeps sending is still cut off after
    // this time in total.
    stream_.expires_after(kLingerTime);
    discard();
  }

  void discard() {
    stream_.async_read_some(asio::buffer(scratch_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->closeNow();
      self->discard();
    });
  }

  Impl& server_;
  asio::any_io_executor executor_;
  asio::steady_timer fileTimer_;  // bounds each wait of a file body for the client to read on
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<http::response<http::string_body>> response_;
  std::optional<http::response<http::buffer_body>> fileResponse_;
  std::optional<http::response_serializer<http::buffer_body>> fileSerializer_;
  WebFileBody file_;
  std::uint64_t fileSent_ = 0;
  std::vector<char> fileChunk_;
  std::function<void()> onSent_;
  WebRequest head_;
  std::string peerAddress_;
  std::array<char, 4096> scratch_{};
  unsigned version_ = 11;
  bool keepAlive_ = true;
  bool forceClose_ = false;
  bool closed_ = false;
  bool isHead_ = false;
  bool upgraded_ = false;
};

}  // namespace

void WebListener::Impl::accept() {
  // The new socket gets a strand as its executor, so completion handlers of one connection do not
  // overlap although several threads run the context.
  acceptor->async_accept(asio::make_strand(*ioc), [this](beast::error_code ec, tcp::socket socket) {
    if (stopping) return;
    if (ec) {
      // Other accept errors affect a single attempt, so the loop goes on; an aborted accept means
      // the acceptor was closed.
      if (ec != asio::error::operation_aborted) accept();
      return;
    }
    std::make_shared<HttpSession>(*this, std::move(socket))->run();
    accept();
  });
}

WebListener::WebListener(WebListenerOptions options, WebService& service)
    : impl_(std::make_shared<Impl>(std::move(options), service)) {}

WebListener::~WebListener() { stop(); }

Result<void> WebListener::start() {
  std::lock_guard life(impl_->lifeMu);
  if (impl_->started) return fail("the listener was already started");
  auto& im = *impl_;
  beast::error_code ec;
  auto address = asio::ip::make_address(im.options.address, ec);
  if (ec) return fail("invalid listen address " + im.options.address);
  tcp::endpoint endpoint(address, im.options.port);
  im.acceptor = std::make_unique<tcp::acceptor>(*im.ioc);
  im.acceptor->open(endpoint.protocol(), ec);
  if (!ec) im.acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) im.acceptor->bind(endpoint, ec);
  if (!ec) im.acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return fail("cannot listen on " + im.options.address + ":" + std::to_string(im.options.port) + ": " +
                ec.message());
  }
  im.boundPort = im.acceptor->local_endpoint().port();
  im.started = true;
  im.workers = std::make_unique<asio::thread_pool>(std::max<std::size_t>(1, im.options.workerThreads));
  im.work.emplace(im.ioc->get_executor());
  im.accept();
  for (std::size_t i = 0; i < std::max<std::size_t>(1, im.options.ioThreads); ++i) {
    im.threads.emplace_back([&im] {
      blockSigpipe();
      im.ioc->run();
    });
  }
  return {};
}

std::uint16_t WebListener::port() const { return impl_->boundPort; }

void WebListener::stop() {
  std::lock_guard life(impl_->lifeMu);
  auto& im = *impl_;
  if (!im.started || im.stopped) return;
  im.stopped = true;
  im.stopping = true;
  // The acceptor belongs to the I/O threads: it is closed there, and stop() waits for that, so
  // that nobody can still connect once the threads are told to end.
  std::promise<void> listenerClosed;
  asio::post(*im.ioc, [&im, &listenerClosed] {
    beast::error_code ec;
    im.acceptor->close(ec);
    listenerClosed.set_value();
  });
  listenerClosed.get_future().wait();
  auto eachSession = [&im](void (Session::*action)()) {
    std::vector<std::shared_ptr<Session>> live;
    {
      std::lock_guard lock(im.sessionsMu);
      for (auto& [raw, weak] : im.sessions) {
        if (auto s = weak.lock()) live.push_back(std::move(s));
      }
    }
    for (auto& s : live) ((*s).*action)();
  };
  auto waitForSessions = [&im](auto patience) {
    std::unique_lock lock(im.sessionsMu);
    return im.sessionsCv.wait_for(lock, patience, [&im] { return im.sessions.empty(); });
  };
  eachSession(&Session::shutdown);
  if (!waitForSessions(kPoliteStop)) {
    eachSession(&Session::forceClose);
    if (!waitForSessions(kStopPatience)) logLine("web listener: some connections did not end in time");
  }
  im.workers->join();
  im.work.reset();
  im.ioc->stop();
  for (auto& t : im.threads) t.join();
  im.threads.clear();
  // Connections accepted just before the acceptor closed may still wait in the queue; their
  // handlers see `stopping` and close them. Run them here rather than leave those clients
  // connected until the listener is destroyed.
  im.ioc->restart();
  im.ioc->poll();
}

}  // namespace mervik
