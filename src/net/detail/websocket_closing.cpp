// How the WebSocket client's connection ends: the first error wins and wakes every waiter, the
// closing handshake, the transport's end, destruction.
#include "net/detail/websocket_client_impl.hpp"

#include <boost/asio/post.hpp>

namespace mervik {

// `failure_` is set once: a later call returns before it can replace the error, wake anyone or
// post a close. The transport is closed through `ioc_` because this may be called from other
// threads, such as the one that runs shutdown().
void WebSocketClient::Impl::failConnection(Error err, bool closeNow, bool fromRead) {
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

// Touches the timers, sockets and queues without a lock, so it has to run on the `ioc_` thread. A
// second run finds the queues empty and does no harm.
void WebSocketClient::Impl::closeTransport() {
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
    // No queued job will be written now, so each is finished with the connection's error, or
    // errWsConnectionLost if none was recorded. Otherwise its waiter would sleep on.
    for (auto& job : queued) {
      job->done = true;
      job->error = failure_.value_or(errWsConnectionLost);
    }
  }
  cv_.notify_all();
}

void WebSocketClient::Impl::finishClose() {
  if (transportClosed_) return;
  if (!secure_) {
    closeTransport();
    return;
  }
  // Setting a new expiry also cancels a pending wait from startClose. The TLS goodbye gets its own
  // limit, since a silent peer could hold async_shutdown up forever.
  closeTimer_.expires_after(handshakeTimeout_);
  closeTimer_.async_wait([this](boost::system::error_code ec) {
    if (!ec) closeTransport();
  });
  secure_->async_shutdown([this](boost::system::error_code) { closeTransport(); });
}

// The order matters: the close frame needs a live connection, failConnection wakes the remaining
// waiters, and the loop stops only once `callers_` is zero. A second call finds the thread joined
// and returns.
void WebSocketClient::Impl::shutdown() {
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

// Starts the closing handshake without waiting for it. The timer and the queue are touched only
// inside the posted handler, which shares ownership of the job.
void WebSocketClient::Impl::startClose(std::uint16_t code, std::chrono::milliseconds limit) {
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

// Does nothing without a `closeJob_`, so a job that closeTransport has already taken is not
// completed twice.
void WebSocketClient::Impl::completeClose(std::optional<Error> err) {
  if (!closeJob_) return;
  {
    std::lock_guard lock(mu_);
    closeJob_->done = true;
    closeJob_->error = std::move(err);
  }
  closeJob_.reset();
  cv_.notify_all();
}

}  // namespace mervik
