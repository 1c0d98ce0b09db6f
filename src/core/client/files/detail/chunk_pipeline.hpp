#pragma once
// ChunkPipeline: per-byte work in stages (the download's SHA-256, then the sealing and writing),
// each stage on a thread of its own, so that their costs overlap instead of adding up. The fed
// bytes are copied once into a buffer of a small pool; the buffer then passes from stage to stage
// in order, and the last stage gives it back. A stage may change the bytes in place (sealing),
// since the stages before it are done with them. While every buffer is in use the feeding thread
// waits, so memory stays bounded by the pool whatever the sender's pace.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "util/bytes.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/result.hpp"

namespace mervik::detail {

class ChunkPipeline {
 public:
  // One stage's work: called on the stage's thread with every fed byte, in order, in pieces of
  // at most the buffer size, each after the stages before it have seen the piece. Its first
  // error stops the pipeline; later bytes are dropped.
  using Stage = std::function<Result<void>(std::span<std::uint8_t>)>;

  struct Options {
    std::size_t bufferSize = 1024 * 1024;  // at least 1
    std::size_t buffers = 4;               // at least one per stage
    // A buffer holding at least this many bytes goes to the first stage at once when that stage
    // has nothing else to do, rather than when it is full: the first stage never idles while
    // bytes wait (the first buffer of a download, a sender slower than the work).
    std::size_t eagerHandOff = 64 * 1024;
  };

  // Starts one thread per stage (at least one stage, none empty); an error when a thread cannot
  // start. The pool's memory is reserved at once and touched as buffers are first needed.
  [[nodiscard]] static Result<std::unique_ptr<ChunkPipeline>> start(std::vector<Stage> stages, Options options);

  // Stops the threads without waiting for queued bytes: the stages' current calls finish, the
  // rest is dropped.
  ~ChunkPipeline();
  ChunkPipeline(const ChunkPipeline&) = delete;
  ChunkPipeline& operator=(const ChunkPipeline&) = delete;

  // Copies `data` into the pool, handing buffers on as they fill; waits for a free buffer when
  // all are in use. Fails with a stage's first error, or with ctx's error when ctx ends during a
  // wait. One feeding thread at a time.
  [[nodiscard]] Result<void> feed(const Context& ctx, ByteView data);
  // Hands on the last, partly filled buffer and waits until every stage has taken every fed
  // byte: a stage's first error, ctx's error when it ends first, else success. Bytes fed
  // afterwards start a new run.
  [[nodiscard]] Result<void> drain(const Context& ctx);

 private:
  struct Buffer {
    std::uint8_t* data = nullptr;  // a slice of memory_
    std::size_t size = 0;
  };
  struct StageState {
    Stage work;
    std::deque<Buffer> queue;
    std::condition_variable_any cv;  // the stage's thread waits for its queue or the stop
    bool busy = false;               // working on a buffer taken from the queue
    std::thread thread;
  };

  ChunkPipeline(std::vector<Stage> stages, Options options);
  void run(std::size_t index);
  // Passes the filling buffer (when it holds bytes) to the first stage.
  void submit();
  // The next empty buffer, waiting while the pool is used up; ctx's error when it ends first.
  Result<Buffer> takeFree(const Context& ctx);
  // No stage has anything queued or in hand.
  bool idleLocked() const;

  const Options options_;
  // The pool's buffers, one block: untouched pages cost nothing, and a download ends with one
  // release of memory instead of one per buffer (each a mapping of its own at this size).
  std::unique_ptr<std::uint8_t[]> memory_;
  Buffer filling_;  // the feeding thread's buffer (no data: none taken)

  std::mutex mu_;
  std::condition_variable_any freeCv_;  // the feeding thread waits for free buffers or idleness
  std::vector<std::unique_ptr<StageState>> stages_;
  std::vector<Buffer> free_;
  std::size_t allocated_ = 0;
  // The first stage has nothing queued and nothing in hand; written under mu_, read by feed()
  // without it (a stale answer only delays or advances one hand-off).
  std::atomic<bool> firstIdle_{true};
  bool stopping_ = false;
  std::optional<Error> failed_;
};

}  // namespace mervik::detail
