/*
 * Runs a byte stream through a chain of stages, each on its own thread, with a fixed pool of
 * buffers. feed() copies bytes into the buffer being filled and queues it for the first stage; the
 * stages work on it in place and pass it along, and the last returns it to the free list for
 * feed() to reuse. The first error is kept in failed_; after that, buffers return unprocessed and
 * feed() and drain() report it. mu_ guards the queues, the free list and the error, while filling_
 * belongs to the feeding thread.
 */
#include "core/client/files/detail/chunk_pipeline.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <system_error>

namespace mervik::detail {

// The lower limits of 1 keep feed() moving: with no buffers takeFree() would wait for one that
// never comes, and with empty buffers no byte would ever be copied.
ChunkPipeline::ChunkPipeline(std::vector<Stage> stages, Options options)
    : options_{std::max<std::size_t>(options.bufferSize, 1), std::max<std::size_t>(options.buffers, 1),
               std::max<std::size_t>(options.eagerHandOff, 1)},
      // Not zeroed: every byte a stage sees was copied in first.
      memory_(std::make_unique_for_overwrite<std::uint8_t[]>(options_.bufferSize * options_.buffers)) {
  for (auto& work : stages) {
    auto stage = std::make_unique<StageState>();
    stage->work = std::move(work);
    stages_.push_back(std::move(stage));
  }
}

Result<std::unique_ptr<ChunkPipeline>> ChunkPipeline::start(std::vector<Stage> stages, Options options) {
  if (stages.empty()) return fail("chunk pipeline: no stages given");
  for (const auto& stage : stages) {
    if (!stage) return fail("chunk pipeline: a stage without work");
  }
  std::unique_ptr<ChunkPipeline> pipeline(new ChunkPipeline(std::move(stages), options));
  for (std::size_t i = 0; i < pipeline->stages_.size(); ++i) {
    try {
      // Threads start only after the constructor has filled stages_, because run() indexes that
      // vector without the lock.
      pipeline->stages_[i]->thread = std::thread([p = pipeline.get(), i] { p->run(i); });
    } catch (const std::system_error& e) {
      // The destructor stops the threads already running.
      return fail(Error(std::string("chunk pipeline: cannot start a thread: ") + e.what()));
    }
  }
  return pipeline;
}

// Buffers still queued are dropped, so a caller who needs them processed must call drain() first.
// A stage in the middle of a buffer finishes it before its thread can be joined.
ChunkPipeline::~ChunkPipeline() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  for (auto& stage : stages_) stage->cv.notify_all();
  for (auto& stage : stages_) {
    if (stage->thread.joinable()) stage->thread.join();
  }
}

// An empty queue is not enough, since a stage removes a buffer before working on it. run() clears
// `busy` and queues the buffer for the next stage under one lock, so no buffer goes unseen in
// between.
bool ChunkPipeline::idleLocked() const {
  return std::all_of(stages_.begin(), stages_.end(), [](const auto& s) { return s->queue.empty() && !s->busy; });
}

void ChunkPipeline::run(std::size_t index) {
  StageState& stage = *stages_[index];
  StageState* next = index + 1 < stages_.size() ? stages_[index + 1].get() : nullptr;
  for (;;) {
    Buffer buffer;
    bool work = false;
    {
      std::unique_lock lock(mu_);
      stage.cv.wait(lock, [&] { return stopping_ || !stage.queue.empty(); });
      if (stopping_) return;
      buffer = std::move(stage.queue.front());
      stage.queue.pop_front();
      // After a failure the stages keep emptying their queues, but only to return the buffers.
      work = !failed_;
      stage.busy = true;
      if (index == 0) firstIdle_ = false;
    }
    std::optional<Error> error;
    if (work) {
      // No exception may leave the thread; the stage's own failures come back as errors.
      try {
        if (auto done = stage.work(std::span<std::uint8_t>(buffer.data, buffer.size)); !done) {
          error = done.error();
        }
      } catch (const std::exception& e) {
        error = Error(std::string("chunk pipeline: ") + e.what());
      }
    }
    bool handedOn = false;
    {
      std::lock_guard lock(mu_);
      stage.busy = false;
      if (error && !failed_) failed_ = std::move(error);
      if (next && !failed_) {
        // One thread per stage and first-in, first-out queues keep the buffers in the order they
        // were fed.
        next->queue.push_back(std::move(buffer));
        handedOn = true;
      } else {
        // takeFree() hands this buffer out as it is, and feed() appends at `size`, so it must
        // start again from 0.
        buffer.size = 0;
        free_.push_back(std::move(buffer));
      }
      if (index == 0) firstIdle_ = stage.queue.empty();
    }
    // A buffer handed on wakes the next stage; a free one the feeding thread, waiting in feed()
    // for it or in drain() for the last stage to be done.
    if (handedOn) {
      next->cv.notify_one();
    } else {
      // A failing stage comes here too, as failed_ prevents the hand-on, so a waiting feed() or
      // drain() learns of the error.
      freeCv_.notify_one();
    }
  }
}

Result<ChunkPipeline::Buffer> ChunkPipeline::takeFree(const Context& ctx) {
  std::unique_lock lock(mu_);
  if (failed_) return fail(*failed_);
  // New slices of the pool are used only when no returned buffer is free. With 1 MiB buffers, the
  // third one starts 2 MiB into memory_.
  if (free_.empty() && allocated_ < options_.buffers) {
    const std::size_t index = allocated_++;
    return Buffer{memory_.get() + index * options_.bufferSize, 0};
  }
  ctx.wait(freeCv_, lock, [&] { return !free_.empty() || failed_.has_value(); });
  if (failed_) return fail(*failed_);
  // No error and no buffer means that the context ended the wait.
  if (free_.empty()) {
    if (auto ended = ctx.err()) return fail(*ended);
    return fail(errCanceled);
  }
  Buffer buffer = std::move(free_.back());
  free_.pop_back();
  return buffer;
}

void ChunkPipeline::submit() {
  if (!filling_.data || filling_.size == 0) return;
  StageState& first = *stages_.front();
  {
    std::lock_guard lock(mu_);
    first.queue.push_back(std::move(filling_));
    firstIdle_ = false;
  }
  // Moving a Buffer can leave its pointer behind; feed() takes a null pointer as the sign to fetch
  // a new buffer.
  filling_ = {};
  first.cv.notify_one();
}

Result<void> ChunkPipeline::feed(const Context& ctx, ByteView data) {
  while (!data.empty()) {
    if (!filling_.data) {
      auto taken = takeFree(ctx);
      if (!taken) return fail(taken.error());
      filling_ = std::move(*taken);
    }
    const std::size_t n = std::min(options_.bufferSize - filling_.size, data.size());
    std::memcpy(filling_.data + filling_.size, data.data(), n);
    filling_.size += n;
    data = data.subspan(n);
    // A full buffer always goes out; a partial one goes early only if the first stage has nothing
    // to do. With 1 MiB buffers and a 256 KiB threshold, 300 KiB is handed over at once to an idle
    // stage but otherwise waits for more. A stale firstIdle_ affects only this timing, not the
    // content.
    if (filling_.size == options_.bufferSize) {
      submit();
    } else if (filling_.size >= options_.eagerHandOff && firstIdle_.load(std::memory_order_relaxed)) {
      submit();
    }
  }
  // Stages fail on their own threads, so an error may belong to earlier data and surface only in
  // this call.
  std::lock_guard lock(mu_);
  if (failed_) return fail(*failed_);
  return {};
}

Result<void> ChunkPipeline::drain(const Context& ctx) {
  // The last buffer is usually only partly full and would otherwise stay in filling_, never
  // reaching a stage.
  submit();
  std::unique_lock lock(mu_);
  const bool idle = ctx.wait(freeCv_, lock, [&] { return idleLocked() || failed_.has_value(); });
  if (failed_) return fail(*failed_);
  if (!idle) {
    if (auto ended = ctx.err()) return fail(*ended);
    return fail(errCanceled);
  }
  return {};
}

}  // namespace mervik::detail
