// The WebSocket client's writes: the callers' queue, the connection's own control frames ahead of
// it, one frame on the wire at a time.
#include "net/detail/websocket_client_impl.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

namespace mervik {

// Hands the job to the connection's thread and blocks until it is done, the connection fails or
// `timeout` passes. The job is shared because this call may return while the queue still holds it.
Result<void> WebSocketClient::Impl::submit(WriteJob::Kind kind, std::string payload, std::uint16_t code,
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
  // `started` and `cancelled` are both changed under mu_, so a late job is either withdrawn here
  // or already being written, not both.
  if (!job->started) {
    job->cancelled = true;  // never on the wire: the connection stays usable
    return fail(err);
  }
  // Part of the frame may be on the wire and cannot be taken back, so the whole connection is
  // given up.
  lock.unlock();
  failConnection(err);
  return fail(err);
}

void WebSocketClient::Impl::queueControl(WsOpcode opcode, std::string_view payload) {
  controlQueue_.push_back(detail::makeClientFrame(opcode, payload, maskKeys_()));
  pump();
}

// Starts at most one write, as outFrame_ holds a single frame and must stay unchanged until
// onWritten(). Control frames are looked at first each time, so a pong goes out between two queued
// messages but not inside one.
void WebSocketClient::Impl::pump() {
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

void WebSocketClient::Impl::startWrite(std::shared_ptr<WriteJob> job) {
  writing_ = true;
  withStream([this, job = std::move(job)](auto& stream) mutable {
    net::async_write(stream, net::buffer(outFrame_),
                     [this, job = std::move(job)](boost::system::error_code ec, std::size_t) { onWritten(job, ec); });
  });
}

void WebSocketClient::Impl::onWritten(const std::shared_ptr<WriteJob>& job, boost::system::error_code ec) {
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
    // A failure recorded earlier wins over this write's own error, which may be only its
    // consequence.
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
    // read() may not have been called yet, so reading is switched on here to see the server's
    // close frame. The job is not marked done, which keeps submit() waiting. A read in flight
    // reaches processInput() through onRead().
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

}  // namespace mervik
