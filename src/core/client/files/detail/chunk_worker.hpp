#pragma once
// ChunkWorker: runs one piece of per-byte work (the download's SHA-256) on a thread of its own,
// beside the thread that receives the bytes, so the two costs overlap instead of adding up. The
// bytes are copied into a small pool of buffers; while every buffer waits for the worker the
// feeding thread waits too, so memory stays bounded by the pool whatever the sender's pace.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "util/bytes.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/result.hpp"

namespace mervik::detail {

class ChunkWorker {
 public:
  // The work: called on the worker's thread with the fed bytes, in order, in pieces of at most
  // the buffer size. Its first error stops it; later bytes are dropped.
  using Consumer = std::function<Result<void>(ByteView)>;

  // Starts the thread with a pool of `buffers` buffers (at least 1) of `bufferSize` bytes (at
  // least 1), allocated as they are first needed; an error when the thread cannot start.
  [[nodiscard]] static Result<std::unique_ptr<ChunkWorker>> start(Consumer consume, std::size_t bufferSize,
                                                                  std::size_t buffers);

  // Stops the thread without waiting for queued bytes: the consumer's current call finishes,
  // the rest is dropped.
  ~ChunkWorker();
  ChunkWorker(const ChunkWorker&) = delete;
  ChunkWorker& operator=(const ChunkWorker&) = delete;

  // Copies `data` into the pool, handing each full buffer to the worker; waits for a free
  // buffer when all are queued. Fails with the consumer's first error, or with ctx's error when
  // ctx ends during a wait. One feeding thread at a time.
  [[nodiscard]] Result<void> feed(const Context& ctx, ByteView data);
  // Hands over the last, partly filled buffer and waits until the consumer has taken every fed
  // byte: the consumer's first error, ctx's error when it ends first, else success. Bytes fed
  // afterwards start a new run.
  [[nodiscard]] Result<void> drain(const Context& ctx);

 private:
  ChunkWorker(Consumer consume, std::size_t bufferSize, std::size_t buffers);
  void run();
  // Queues the filling buffer (when it holds bytes); takes the lock itself.
  void submit();
  // The next empty buffer, waiting while the pool is used up; ctx's error when it ends first.
  Result<Bytes> takeFree(const Context& ctx);

  Consumer consume_;
  const std::size_t bufferSize_;
  const std::size_t maxBuffers_;
  Bytes filling_;  // the feeding thread's buffer (empty vector without capacity: none taken)
  bool haveFilling_ = false;

  std::mutex mu_;
  std::condition_variable_any workCv_;  // the worker waits for queued buffers or the stop
  std::condition_variable_any freeCv_;  // the feeding thread waits for free buffers or idleness
  std::deque<Bytes> queue_;
  std::vector<Bytes> free_;
  std::size_t allocated_ = 0;
  bool busy_ = false;  // the consumer is running on a buffer taken from the queue
  bool stopping_ = false;
  std::optional<Error> failed_;
  std::thread thread_;
};

}  // namespace mervik::detail
