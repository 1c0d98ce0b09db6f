/*
 * Runs a scripted WebSocket server with its accept loop and sessions on one io_context thread. A
 * session reads the upgrade request as plain HTTP, gets a script for it, publishes a connection
 * object to the tests, then accepts, refuses or stalls. After an accept, script actions and test
 * pushes go through one queue that writes a single frame at a time, while messages and pongs are
 * recorded in the connection object. The server and each connection object have their own mutex;
 * session state stays on the server thread, which pushes and stopping reach by posting.
 */
#include "support/fake_websocket_server.hpp"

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
#include <openssl/ssl.h>

#include <array>
#include <deque>
#include <stdexcept>
#include <thread>
#include <type_traits>

namespace mervik::test {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

// The server side's way into a connection's records.
struct FakeWsAccess {
  static void addMessage(FakeWsConnection& c, WsReceived message) {
    {
      std::lock_guard lock(c.mu_);
      c.messages_.push_back(std::move(message));
    }
    c.cv_.notify_all();
  }
  static std::size_t messageCount(FakeWsConnection& c) {
    std::lock_guard lock(c.mu_);
    return c.messages_.size();
  }
  static void addPong(FakeWsConnection& c, std::string payload) {
    {
      std::lock_guard lock(c.mu_);
      c.pongs_.push_back(std::move(payload));
    }
    c.cv_.notify_all();
  }
  static void end(FakeWsConnection& c, std::optional<std::uint16_t> closeCode) {
    {
      std::lock_guard lock(c.mu_);
      // The first code is kept, so the later call from stop, which passes none, cannot erase what
      // the client sent.
      if (closeCode && !c.closeCode_) c.closeCode_ = closeCode;
      c.ended_ = true;
    }
    c.cv_.notify_all();
  }
  static void setPusher(FakeWsConnection& c, std::function<void(WsAction)> pusher) {
    std::lock_guard lock(c.mu_);
    c.pusher_ = std::move(pusher);
  }
};

// ---- FakeWsConnection ------------------------------------------------------------------

FakeWsConnection::FakeWsConnection(WsHandshakeRecord handshake, bool upgraded)
    : handshake_(std::move(handshake)), upgraded_(upgraded) {}

std::vector<WsReceived> FakeWsConnection::messages() const {
  std::lock_guard lock(mu_);
  return messages_;
}

std::optional<WsReceived> FakeWsConnection::waitForMessage(std::size_t index, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // Indexes count from 0 over the whole connection, so index 1 waits for the second message; one
  // that is already there is returned at once.
  if (!cv_.wait_for(lock, timeout, [&] { return messages_.size() > index; })) return std::nullopt;
  return messages_[index];
}

std::vector<std::string> FakeWsConnection::pongs() const {
  std::lock_guard lock(mu_);
  return pongs_;
}

bool FakeWsConnection::waitForPongs(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return pongs_.size() >= count; });
}

bool FakeWsConnection::ended() const {
  std::lock_guard lock(mu_);
  return ended_;
}

bool FakeWsConnection::waitForEnd(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return ended_; });
}

std::optional<std::uint16_t> FakeWsConnection::clientCloseCode() const {
  std::lock_guard lock(mu_);
  return closeCode_;
}

void FakeWsConnection::push(WsAction action) {
  // Holding the lock keeps the server from stopping while the action is handed over.
  std::lock_guard lock(mu_);
  // pusher_ only posts to the server thread, so calling it under the lock cannot deadlock with the
  // session. After the end the action is dropped without notice.
  if (pusher_ && !ended_) pusher_(std::move(action));
}

// ---- sessions --------------------------------------------------------------------------

namespace {

// Common face of the TLS and plain sessions, so that the server keeps both in one list. Its
// methods belong to the server thread.
class WsSessionBase : public std::enable_shared_from_this<WsSessionBase> {
 public:
  virtual ~WsSessionBase() = default;
  virtual void start() = 0;
  // Server thread: ends the connection at once.
  virtual void closeNow() = 0;
  virtual void enqueue(WsAction action) = 0;
};

// What a session needs from its server (kept apart so that sessions do not see the Impl).
struct WsServerHooks {
  std::function<WsScript(const WsHandshakeRecord&)> chooseScript;
  std::function<void(std::shared_ptr<FakeWsConnection>)> publish;
};

// One connection from the handshake to finish. Pending operations capture a shared pointer to the
// session, so its queue and buffers outlive them.
template <bool kTls>
class WsSession final : public WsSessionBase {
  using Next = std::conditional_t<kTls, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;

 public:
  WsSession(tcp::socket socket, ssl::context* tls, const WsServerHooks& hooks)
      : ws_(makeStream(std::move(socket), tls)), timer_(ws_.get_executor()), hooks_(hooks) {}

  void start() override {
    if constexpr (kTls) {
      ws_.next_layer().async_handshake(ssl::stream_base::server, [self = self()](boost::system::error_code ec) {
        // A failed handshake ends the session before conn_ exists, so tests see it only in
        // acceptedCount.
        if (ec) return self->finish();
        self->readRequest();
      });
    } else {
      readRequest();
    }
  }

  void closeNow() override {
    timer_.cancel();
    beast::close_socket(beast::get_lowest_layer(ws_));
    // finish is called directly, because stop halts the io_context before cancelled operations can
    // report the end.
    finish();
  }

  void enqueue(WsAction action) override {
    if (ended_) return;
    switch (action.kind) {
      case WsAction::Kind::Wait:
      case WsAction::Kind::AwaitMessages:
        return;  // meaningful in scripts only
      default:
        break;
    }
    outgoing_.push_back(std::move(action));
    // Frames wait for the end of the upgrade: the stream is not a server stream before that.
    if (open_ && !writing_) writeNext();
  }

 private:
  static websocket::stream<Next> makeStream(tcp::socket socket, ssl::context* tls) {
    if constexpr (kTls) {
      return websocket::stream<Next>(std::move(socket), *tls);
    } else {
      (void)tls;
      return websocket::stream<Next>(std::move(socket));
    }
  }

  std::shared_ptr<WsSession> self() { return std::static_pointer_cast<WsSession>(shared_from_this()); }

  void readRequest() {
    // The request is read before Beast's accept, since the choice of script may depend on its path
    // and headers.
    http::async_read(ws_.next_layer(), buffer_, request_,
                     [self = self()](boost::system::error_code ec, std::size_t) { self->onRequest(ec); });
  }

  void onRequest(boost::system::error_code ec) {
    if (ec) return finish();
    WsHandshakeRecord record;
    record.target = std::string(request_.target());
    auto question = record.target.find('?');
    record.path = record.target.substr(0, question);
    if (question != std::string::npos) record.query = record.target.substr(question + 1);
    for (const auto& field : request_) {
      record.headers.add(std::string(field.name_string()), std::string(field.value()));
    }
    script_ = hooks_.chooseScript(record);
    bool isUpgrade = websocket::is_upgrade(request_);
    bool accepting = script_.upgrade == WsScript::Upgrade::Accept && isUpgrade;
    conn_ = std::make_shared<FakeWsConnection>(std::move(record), accepting);
    // The connection object stores the pusher and the session owns that object, so a strong
    // pointer here would be a cycle that keeps both alive.
    std::weak_ptr<WsSessionBase> weak = weak_from_this();
    auto executor = ws_.get_executor();
    FakeWsAccess::setPusher(*conn_, [weak, executor](WsAction action) {
      // push may come from any thread; posting moves the action to the server thread, where the
      // queue may be touched.
      net::post(executor, [weak, action = std::move(action)]() mutable {
        if (auto s = weak.lock()) s->enqueue(std::move(action));
      });
    });
    // Published with the pusher in place, so a test can push as soon as it sees the connection,
    // and before the answer, so refused and stalled ones are visible too.
    hooks_.publish(conn_);

    if (script_.upgrade == WsScript::Upgrade::Stall) return watchForEnd();
    if (!accepting) {
      if (script_.upgrade == WsScript::Upgrade::Accept) {
        return refuse(400, "not a WebSocket upgrade request", {});
      }
      return refuse(script_.refuseStatus, script_.refuseBody, script_.responseHeaders);
    }
    ws_.set_option(websocket::stream_base::decorator([headers = script_.responseHeaders](websocket::response_type& res) {
      // All names are erased before anything is inserted: two Set-Cookie headers both survive,
      // while a single loop would erase the first on reaching the second. The erasing lets a
      // script replace a header that Beast set.
      for (const auto& h : headers) res.erase(h.name);
      for (const auto& h : headers) res.insert(h.name, h.value);
    }));
    websocket::stream_base::timeout limits;
    // This limit covers the accept and the closing handshake. The idle limit and automatic pings
    // are off, so a silent connection stays up and the client sees just the pings that the script
    // or a test sends.
    limits.handshake_timeout = std::chrono::seconds(5);
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    ws_.set_option(limits);
    ws_.auto_fragment(false);
    ws_.read_message_max(64 * 1024 * 1024);
    ws_.async_accept(request_, [self = self()](boost::system::error_code ec2) { self->onAccepted(ec2); });
  }

  void refuse(int status, const std::string& body, const HttpHeaders& headers) {
    refusal_.result(static_cast<unsigned>(status));
    refusal_.version(11);
    for (const auto& h : headers) refusal_.insert(h.name, h.value);
    refusal_.body() = body;
    refusal_.keep_alive(false);
    refusal_.prepare_payload();
    // refusal_ is a member since the write refers to it until completion. The connection closes
    // whether or not the write succeeded.
    http::async_write(ws_.next_layer(), refusal_, [self = self()](boost::system::error_code, std::size_t) {
      self->closeNow();
    });
  }

  // A stalled connection still notices when the client goes away.
  void watchForEnd() {
    // Arriving bytes are thrown away; the read is there to get the error that shows the client has
    // gone.
    ws_.next_layer().async_read_some(net::buffer(scratch_), [self = self()](boost::system::error_code ec, std::size_t) {
      if (ec) return self->finish();
      self->watchForEnd();
    });
  }

  void onAccepted(boost::system::error_code ec) {
    if (ec) return finish();
    // Beast calls this from within a read, so no pong is recorded here while the script has
    // reading turned off. It captures this because the callback lives in ws_, where a shared
    // pointer to the session would form a cycle.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong) FakeWsAccess::addPong(*conn_, std::string(payload));
    });
    // Must be set before runActions, as enqueue starts a write only on an open stream. Actions
    // pushed earlier are already in the queue and go out ahead of the script's.
    open_ = true;
    if (script_.readMessages) readMessage();
    runActions();
    if (!writing_) writeNext();  // pushed before the upgrade was done
  }

  void readMessage() {
    ws_.async_read(incoming_, [self = self()](boost::system::error_code ec, std::size_t) { self->onMessage(ec); });
  }

  void onMessage(boost::system::error_code ec) {
    if (ec) {
      // Set once a close frame arrived, even when the transport broke while answering it.
      if (ws_.reason().code != websocket::close_code::none) closeCode_ = ws_.reason().code;
      return finish();
    }
    WsReceived message{ws_.got_binary(), beast::buffers_to_string(incoming_.data())};
    // The next read appends to this buffer, so without clearing it each message would start with
    // the previous ones.
    incoming_.consume(incoming_.size());
    FakeWsAccess::addMessage(*conn_, message);
    if (script_.onMessage) {
      try {
        script_.onMessage(*conn_, message);
      } catch (...) {
        // A failing test handler must not take the server thread down.
      }
    }
    // The count is the total for the connection, not since the action began: awaiting 1 and later
    // 3 needs two more messages, or none if three have already come.
    if (awaiting_ && FakeWsAccess::messageCount(*conn_) >= script_.actions[nextAction_].count) {
      awaiting_ = false;
      ++nextAction_;
      runActions();
    }
    if (!ended_) readMessage();
  }

  // Runs actions until one has to wait, then returns; the timer or onMessage resumes at
  // nextAction_. Frames are only queued here, so a Wait counts from when it is reached and not
  // from when earlier frames were sent.
  void runActions() {
    while (!ended_ && nextAction_ < script_.actions.size()) {
      const WsAction& action = script_.actions[nextAction_];
      if (action.kind == WsAction::Kind::Wait) {
        ++nextAction_;
        timer_.expires_after(action.delay);
        timer_.async_wait([self = self()](boost::system::error_code ec) {
          if (!ec) self->runActions();
        });
        return;
      }
      if (action.kind == WsAction::Kind::AwaitMessages) {
        if (FakeWsAccess::messageCount(*conn_) < action.count) {
          awaiting_ = true;
          return;
        }
        ++nextAction_;
        continue;
      }
      enqueue(action);
      ++nextAction_;
    }
  }

  // Writes the front of the queue; onWritten calls back here until it is empty. writing_ is true
  // meanwhile, because Beast permits one write at a time.
  void writeNext() {
    if (outgoing_.empty() || ended_) {
      writing_ = false;
      return;
    }
    writing_ = true;
    // The entry stays in the queue until onWritten, as the write refers to its payload. Adding to
    // the back of a deque leaves this reference valid.
    WsAction& action = outgoing_.front();
    // The default size lets one callback serve pings and pongs too, which report an error code
    // alone.
    auto done = [self = self()](boost::system::error_code ec, std::size_t = 0) { self->onWritten(ec); };
    switch (action.kind) {
      case WsAction::Kind::Text:
        ws_.text(true);
        ws_.async_write(net::buffer(action.payload), done);
        break;
      case WsAction::Kind::Binary:
        ws_.binary(true);
        ws_.async_write(net::buffer(action.payload), done);
        break;
      case WsAction::Kind::Ping:
        ws_.async_ping(websocket::ping_data(action.payload.data(), action.payload.size()), done);
        break;
      case WsAction::Kind::Pong:
        ws_.async_pong(websocket::ping_data(action.payload.data(), action.payload.size()), done);
        break;
      case WsAction::Kind::Close: {
        websocket::close_reason reason;
        reason.code = action.code;
        reason.reason.assign(action.payload.data(), action.payload.size());
        ws_.async_close(reason, [self = self()](boost::system::error_code) {
          // A successful close completes after the client's close frame, so this is the client's
          // code, which may differ from the one sent. Nothing queued behind the close is written.
          self->closeCode_ = self->ws_.reason().code;
          self->closeNow();
        });
        break;
      }
      case WsAction::Kind::Drop:
        // The socket closes without a close frame, as in a lost connection.
        closeNow();
        break;
      default:
        outgoing_.pop_front();
        writeNext();
        break;
    }
  }

  void onWritten(boost::system::error_code ec) {
    if (!outgoing_.empty()) outgoing_.pop_front();
    if (ec) return finish();
    writeNext();
  }

  // Every way out ends here, and ended_ turns repeated calls into no-ops. Without conn_, when the
  // handshake or the request failed, there is no record to close.
  void finish() {
    if (ended_) return;
    ended_ = true;
    timer_.cancel();
    beast::close_socket(beast::get_lowest_layer(ws_));
    if (conn_) {
      FakeWsAccess::setPusher(*conn_, nullptr);
      std::optional<std::uint16_t> code;
      // 0 means that no close frame came, and is reported as no code.
      if (closeCode_ != 0) code = closeCode_;
      FakeWsAccess::end(*conn_, code);
    }
  }

  websocket::stream<Next> ws_;
  net::steady_timer timer_;
  const WsServerHooks& hooks_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
  http::response<http::string_body> refusal_;
  std::array<char, 1024> scratch_{};
  beast::flat_buffer incoming_;
  std::shared_ptr<FakeWsConnection> conn_;
  WsScript script_;
  std::size_t nextAction_ = 0;
  bool awaiting_ = false;
  std::deque<WsAction> outgoing_;
  bool open_ = false;
  bool writing_ = false;
  bool ended_ = false;
  std::uint16_t closeCode_ = 0;
};

}  // namespace

// ---- server ----------------------------------------------------------------------------

struct FakeWebSocketServer::Impl {
  explicit Impl(FakeWebSocketServerOptions options) {
    hooks.chooseScript = [this](const WsHandshakeRecord& record) { return chooseScript(record); };
    hooks.publish = [this](std::shared_ptr<FakeWsConnection> c) {
      {
        std::lock_guard lock(mu);
        connections.push_back(std::move(c));
      }
      cv.notify_all();
    };
    if (options.tls) {
      tls.emplace(ssl::context::tls_server);
      SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION);
      tls->use_certificate_chain(net::buffer(options.tls->certPem));
      tls->use_private_key(net::buffer(options.tls->keyPem), ssl::context::pem);
    }
    tcp::endpoint where(net::ip::make_address("127.0.0.1"), 0);
    acceptor.open(where.protocol());
    acceptor.bind(where);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    accept();
    thread = std::thread([this] { ioc.run(); });
  }

  WsScript chooseScript(const WsHandshakeRecord& record) {
    std::unique_lock lock(mu);
    if (chooser) {
      // A copy, since setScriptChooser may replace the original once the lock is released.
      auto choose = chooser;
      lock.unlock();  // the chooser may call back into the server
      return choose(record);
    }
    if (!queued.empty()) {
      // Each queued script serves one request: with two queued, the third request gets the default
      // script.
      WsScript s = std::move(queued.front());
      queued.pop_front();
      return s;
    }
    return defaultScript;
  }

  void accept() {
    acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
      if (!ec) {
        {
          std::lock_guard lock(mu);
          // Counts TCP connections, while connections gains an entry only after a request was
          // read, so that list can be shorter.
          ++accepted;
        }
        cv.notify_all();
        std::shared_ptr<WsSessionBase> session;
        if (tls) {
          session = std::make_shared<WsSession<true>>(std::move(socket), &*tls, hooks);
        } else {
          session = std::make_shared<WsSession<false>>(std::move(socket), nullptr, hooks);
        }
        sessions.push_back(session);
        session->start();
      }
      accept();
    });
  }

  // Joins the server thread, so it must run on another thread; the flag lets just the first call
  // do the work.
  void stop() {
    {
      std::lock_guard lock(mu);
      if (stopped) return;
      stopped = true;
    }
    // The acceptor and the sessions belong to the server thread, so the closing is posted there.
    // ioc.stop is needed as the work guard keeps run going.
    net::post(ioc, [this] {
      boost::system::error_code ignored;
      acceptor.close(ignored);
      for (auto& s : sessions) s->closeNow();
      ioc.stop();
    });
    thread.join();
    // No connection is published any more: every push from now on is dropped.
    std::vector<std::shared_ptr<FakeWsConnection>> all;
    {
      std::lock_guard lock(mu);
      // Copied so that the server lock is not held while the connections' own locks are taken.
      all = connections;
    }
    for (auto& c : all) {
      FakeWsAccess::setPusher(*c, nullptr);
      FakeWsAccess::end(*c, std::nullopt);
    }
  }

  // Outlives the io_context: operations still pending there when it is destroyed hold TLS streams.
  std::optional<ssl::context> tls;
  net::io_context ioc{1};
  net::executor_work_guard<net::io_context::executor_type> work{ioc.get_executor()};
  tcp::acceptor acceptor{ioc};
  std::uint16_t port = 0;
  WsServerHooks hooks;
  std::vector<std::shared_ptr<WsSessionBase>> sessions;  // server thread only
  std::thread thread;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool stopped = false;
  std::size_t accepted = 0;
  std::vector<std::shared_ptr<FakeWsConnection>> connections;
  std::deque<WsScript> queued;
  WsScript defaultScript;
  std::function<WsScript(const WsHandshakeRecord&)> chooser;
};

FakeWebSocketServer::FakeWebSocketServer(FakeWebSocketServerOptions options) {
  try {
    impl_ = std::make_unique<Impl>(std::move(options));
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("fake WebSocket server: ") + e.what());
  }
}

FakeWebSocketServer::~FakeWebSocketServer() { stop(); }

std::uint16_t FakeWebSocketServer::port() const { return impl_->port; }

std::string FakeWebSocketServer::url(std::string_view pathAndQuery) const {
  std::string out = impl_->tls ? "wss://127.0.0.1:" : "ws://127.0.0.1:";
  out += std::to_string(impl_->port);
  out += pathAndQuery;
  return out;
}

void FakeWebSocketServer::setDefaultScript(WsScript script) {
  std::lock_guard lock(impl_->mu);
  impl_->defaultScript = std::move(script);
}

void FakeWebSocketServer::queueScript(WsScript script) {
  std::lock_guard lock(impl_->mu);
  impl_->queued.push_back(std::move(script));
}

void FakeWebSocketServer::setScriptChooser(std::function<WsScript(const WsHandshakeRecord&)> chooser) {
  std::lock_guard lock(impl_->mu);
  impl_->chooser = std::move(chooser);
}

std::size_t FakeWebSocketServer::acceptedCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}

std::size_t FakeWebSocketServer::connectionCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections.size();
}

std::vector<std::shared_ptr<FakeWsConnection>> FakeWebSocketServer::connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections;
}

std::shared_ptr<FakeWsConnection> FakeWebSocketServer::waitForConnection(std::size_t index,
                                                                         std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  // Gives null after the timeout. The caller shares ownership, so the object and its records stay
  // readable after the server is gone.
  if (!impl_->cv.wait_for(lock, timeout, [&] { return impl_->connections.size() > index; })) return nullptr;
  return impl_->connections[index];
}

void FakeWebSocketServer::stop() { impl_->stop(); }

}  // namespace mervik::test
