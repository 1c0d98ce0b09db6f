// The WebSocket client's reading: the socket into frames, frames into messages, messages into
// the read-ahead queue that read() takes from; control frames; the read deadline.
#include "net/detail/websocket_client_impl.hpp"

#include <algorithm>

#include <boost/asio/post.hpp>

#include "net/detail/websocket_close.hpp"
#include "util/utf8.hpp"

namespace mervik {

Result<std::string> WebSocketClient::Impl::read() {
  // Counted as a caller (see CallScope) inside the locks read() takes anyway: each extra
  // acquisition of mu_ per message is one more chance to collide with the reading thread.
  struct Caller {
    Impl& impl;
    std::unique_lock<std::mutex>& lock;
    ~Caller() {
      if (!lock.owns_lock()) lock = impl.lockMessages();
      --impl.callers_;
      impl.cv_.notify_all();  // under the lock: the destructor may free cv_ once it sees zero
    }
  };
  std::unique_lock lock = lockMessages();
  ++callers_;
  Caller caller{*this, lock};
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
    lock = lockMessages();
    sleeping_ = true;
    readCv_.wait(lock, [&] { return !readAhead_.empty() || failure_.has_value(); });
    sleeping_ = false;
    reading_ = false;
    waitingSince_.reset();
    if (failure_ && (!failureFromRead_ || readAhead_.empty())) return fail(*failure_);
  }
  std::string buffer = readAhead_.pop();
  if (readPaused_ && !failure_ && readAhead_.drainedEnough()) {
    readPaused_ = false;
    net::post(ioc_, [this] { resumeReading(); });
  }
  // Large messages are rare and a copy would cost more than the cross-thread free it saves.
  if (buffer.size() > detail::WsReadAhead::kMaxSpareCapacity) return buffer;
  lock.unlock();
  // The copy is allocated on the caller's thread, which usually frees it too; the buffer goes
  // back to the reading thread (see WsReadAhead).
  std::string out(buffer);
  lock = lockMessages();
  readAhead_.recycle(std::move(buffer));
  return out;
}

void WebSocketClient::Impl::startReading() {
  if (ended()) return;
  if (readTimeout_) waitReadTimer(std::chrono::steady_clock::now() + *readTimeout_);
  readingOn_ = true;
  processInput();
}

void WebSocketClient::Impl::resumeReading() {
  if (ended() || !readingOn_) return;
  processInput();
}

void WebSocketClient::Impl::processInput() {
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
      noteFrameArrived();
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
      noteFrameArrived();
      if (!onControl(header.opcode, payload)) return;
      continue;
    }
    if (!startDataFrame(header)) return;
    input_.consume(header.headerSize);
  }
}

bool WebSocketClient::Impl::startDataFrame(const detail::WsFrameHeader& header) {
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

bool WebSocketClient::Impl::finishMessage() {
  if (!message_.finishMessage()) {
    invalidText();
    return false;
  }
  if (closeSent_) {
    message_.drop();  // after close() only the server's close frame matters
    return true;
  }
  std::string message = message_.take();
  if (binaryAsText_ && !message_.isText()) repairUtf8(message);
  bool wake = false;
  bool more = false;
  {
    auto lock = lockMessages();
    if (failure_) return false;
    more = readAhead_.push(std::move(message));
    message_.reuse(readAhead_.reuse());
    wake = sleeping_;
    readPaused_ = !more;
  }
  if (wake) readCv_.notify_one();
  return more;
}

void WebSocketClient::Impl::readMore() {
  auto room = input_.freeSpace();
  readActive_ = true;
  withStream([this, room](auto& stream) {
    stream.async_read_some(net::buffer(room.data(), room.size()),
                           [this](boost::system::error_code ec, std::size_t n) { onRead(ec, n, false); });
  });
}

void WebSocketClient::Impl::readDirect() {
  auto room = message_.directSpace();
  readActive_ = true;
  withStream([this, room](auto& stream) {
    stream.async_read_some(net::buffer(room.data(), room.size()),
                           [this](boost::system::error_code ec, std::size_t n) { onRead(ec, n, true); });
  });
}

void WebSocketClient::Impl::onRead(boost::system::error_code ec, std::size_t n, bool direct) {
  readActive_ = false;
  if (ec) {
    if (direct) message_.directFailed();
    if (transportClosed_) return;
    failConnection(Error("websocket: the connection was lost: " + ec.message(), errWsConnectionLost),
                   /*closeNow=*/true, /*fromRead=*/!closeSent_);
    closeTransport();  // also when the connection had ended already, waiting for a close frame
    return;
  }
  if (direct) {
    if (!message_.directArrived(n)) return invalidText();
  } else {
    input_.filled(n);
  }
  processInput();
}

// Only a whole frame counts: a server trickling the bytes of one frame that never ends would
// otherwise hold a waiting read() for ever.
void WebSocketClient::Impl::noteFrameArrived() {
  if (readTimeout_) lastFrame_ = std::chrono::steady_clock::now();
}

bool WebSocketClient::Impl::onControl(WsOpcode opcode, std::string_view payload) {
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

void WebSocketClient::Impl::protocolError(std::string why, std::uint16_t code) {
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

void WebSocketClient::Impl::recordClose(std::uint16_t code, std::string_view reason) {
  std::lock_guard lock(mu_);
  if (closeCode_ != 0 || code == 0) return;
  closeCode_ = code;
  closeReason_ = std::string(reason);
}

void WebSocketClient::Impl::waitReadTimer(std::chrono::steady_clock::time_point due) {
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

}  // namespace mervik
