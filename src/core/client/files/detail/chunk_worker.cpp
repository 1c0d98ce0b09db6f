/*
 * Moves fed bytes through a cycle of buffers shared by two threads. The feeding thread takes a
 * free or new buffer, fills it and queues it; the worker's thread runs the consumer on it and
 * returns it emptied. The filling buffer belongs to the feeding thread alone, while mu_ guards the
 * queue, the free list, the flags and the first error. Neither the copying nor the consumer's call
 * happens under that lock. Once set, the error is kept: later feeds and drains return it.
 */
#include "core/client/files/detail/chunk_worker.hpp"

#include <algorithm>
#include <exception>
#include <system_error>

namespace mervik::detail {

ChunkWorker::ChunkWorker(Consumer consume, std::size_t bufferSize, std::size_t buffers)
    : consume_(std::move(consume)), bufferSize_(std::max<std::size_t>(bufferSize, 1)),
      maxBuffers_(std::max<std::size_t>(buffers, 1)) {}

Result<std::unique_ptr<ChunkWorker>> ChunkWorker::start(Consumer consume, std::size_t bufferSize,
                                                        std::size_t buffers) {
  if (!consume) return fail("chunk worker: no work given");
  std::unique_ptr<ChunkWorker> worker(new ChunkWorker(std::move(consume), bufferSize, buffers));
  try {
    // The thread keeps a plain pointer: the object stays at its heap address when the unique_ptr
    // moves, and the destructor joins before it goes.
    worker->thread_ = std::thread([w = worker.get()] { w->run(); });
  } catch (const std::system_error& e) {
    return fail(Error(std::string("chunk worker: cannot start a thread: ") + e.what()));
  }
  return worker;
}

ChunkWorker::~ChunkWorker() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  workCv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ChunkWorker::run() {
  for (;;) {
    Bytes buffer;
    bool work = false;
    {
      std::unique_lock lock(mu_);
      workCv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      buffer = std::move(queue_.front());
      queue_.pop_front();
      // After a failure the buffers still pass through here and return to the pool, but the
      // consumer is no longer called.
      work = !failed_;
      busy_ = work;
    }
    std::optional<Error> error;
    if (work) {
      // No exception may leave the thread; the consumer's own failures come back as errors.
      try {
        if (auto done = consume_(buffer); !done) error = done.error();
      } catch (const std::exception& e) {
        error = Error(std::string("chunk worker: ") + e.what());
      }
    }
    {
      std::lock_guard lock(mu_);
      busy_ = false;
      if (error && !failed_) failed_ = std::move(error);
      buffer.clear();
      free_.push_back(std::move(buffer));
    }
    freeCv_.notify_one();
  }
}

Result<Bytes> ChunkWorker::takeFree(const Context& ctx) {
  std::unique_lock lock(mu_);
  if (failed_) return fail(*failed_);
  if (free_.empty() && allocated_ < maxBuffers_) {
    // Counted while locked, so the pool's limit holds although the memory is reserved after
    // unlocking.
    ++allocated_;
    lock.unlock();
    Bytes fresh;
    fresh.reserve(bufferSize_);
    return fresh;
  }
  ctx.wait(freeCv_, lock, [&] { return !free_.empty() || failed_.has_value(); });
  if (failed_) return fail(*failed_);
  if (free_.empty()) {
    if (auto ended = ctx.err()) return fail(*ended);
    return fail(errCanceled);
  }
  Bytes buffer = std::move(free_.back());
  free_.pop_back();
  return buffer;
}

void ChunkWorker::submit() {
  if (!haveFilling_ || filling_.empty()) return;
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(filling_));
  }
  filling_ = {};
  haveFilling_ = false;
  workCv_.notify_one();
}

Result<void> ChunkWorker::feed(const Context& ctx, ByteView data) {
  while (!data.empty()) {
    if (!haveFilling_) {
      auto taken = takeFree(ctx);
      if (!taken) return fail(taken.error());
      filling_ = std::move(*taken);
      haveFilling_ = true;
    }
    // With 4-byte buffers, 10 bytes are split into 4, 4 and 2; the last 2 wait in filling_ for the
    // next feed or a drain.
    const std::size_t n = std::min(bufferSize_ - filling_.size(), data.size());
    filling_.insert(filling_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    data = data.subspan(n);
    if (filling_.size() == bufferSize_) submit();
  }
  std::lock_guard lock(mu_);
  if (failed_) return fail(*failed_);
  return {};
}

Result<void> ChunkWorker::drain(const Context& ctx) {
  submit();
  std::unique_lock lock(mu_);
  // An empty queue is not enough: the last buffer leaves it before the consumer has run, and busy_
  // covers that time.
  const bool idle = ctx.wait(freeCv_, lock, [&] { return (queue_.empty() && !busy_) || failed_.has_value(); });
  if (failed_) return fail(*failed_);
  if (!idle) {
    if (auto ended = ctx.err()) return fail(*ended);
    return fail(errCanceled);
  }
  return {};
}

}  // namespace mervik::detail
