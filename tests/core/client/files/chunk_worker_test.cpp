#include "core/client/files/detail/chunk_worker.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "util/context.hpp"

namespace mervik::detail {
namespace {

using namespace std::chrono_literals;

Bytes pattern(std::size_t size, unsigned seed) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>((i * 131 + seed * 7) >> 2);
  return out;
}

// What the worker's thread saw.
struct Seen {
  std::mutex mu;
  Bytes bytes;
  std::size_t calls = 0;
  std::size_t largest = 0;
  std::set<const std::uint8_t*> buffers;
  std::thread::id thread;
};

ChunkWorker::Consumer recording(Seen& seen) {
  return [&seen](ByteView piece) -> Result<void> {
    std::lock_guard lock(seen.mu);
    seen.bytes.insert(seen.bytes.end(), piece.begin(), piece.end());
    ++seen.calls;
    seen.largest = std::max(seen.largest, piece.size());
    seen.buffers.insert(piece.data());
    seen.thread = std::this_thread::get_id();
    return {};
  };
}

// The scheduler's state letter of thread `tid` of this process ('S': asleep, waiting), or 0.
char threadState(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(in, line);
  // "tid (name) S ...": the name may hold spaces and parentheses, so look after the last ')'.
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return 0;
  return line[close + 2];
}

// A consumer that blocks until released, to hold the pool full.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::size_t entered = 0;

  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  bool waitEntered(std::size_t count) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return entered >= count; });
  }
  ChunkWorker::Consumer consumer() {
    return [this](ByteView) -> Result<void> {
      std::unique_lock lock(mu);
      ++entered;
      cv.notify_all();
      cv.wait(lock, [&] { return open; });
      return {};
    };
  }
};

TEST(ChunkWorker, ConsumesEveryByteInOrderOnItsOwnThread) {
  struct Case {
    const char* name;
    std::size_t bufferSize;
    std::size_t buffers;
    std::vector<std::size_t> pieces;  // sizes fed one after the other
  };
  const std::vector<Case> cases = {
      {"pieces smaller than a buffer", 4096, 3, {1, 100, 4095, 4096, 4097, 333, 0, 9000}},
      {"one piece of many buffers", 1000, 2, {25017}},
      {"exact multiples", 512, 4, {512, 1024, 2048}},
      {"a single one-byte buffer", 1, 1, {5, 3}},
      {"nothing", 64, 2, {}},
  };
  for (const Case& c : cases) {
    Seen seen;
    auto worker = ChunkWorker::start(recording(seen), c.bufferSize, c.buffers);
    ASSERT_TRUE(worker) << c.name;
    Bytes fed;
    unsigned seed = 0;
    for (const std::size_t size : c.pieces) {
      const Bytes piece = pattern(size, ++seed);
      ASSERT_TRUE((*worker)->feed(Context::background(), piece)) << c.name;
      fed.insert(fed.end(), piece.begin(), piece.end());
    }
    ASSERT_TRUE((*worker)->drain(Context::background())) << c.name;
    std::lock_guard lock(seen.mu);
    EXPECT_TRUE(seen.bytes == fed) << c.name << ": " << seen.bytes.size() << " of " << fed.size() << " bytes";
    EXPECT_LE(seen.largest, c.bufferSize) << c.name;
    // The pool bounds the memory: no more distinct buffers than it holds.
    EXPECT_LE(seen.buffers.size(), c.buffers) << c.name;
    if (!fed.empty()) {
      EXPECT_NE(seen.thread, std::this_thread::get_id()) << c.name;
    }
  }
}

TEST(ChunkWorker, DrainingTwiceContinuesTheSameStream) {
  Seen seen;
  auto worker = ChunkWorker::start(recording(seen), 100, 2);
  ASSERT_TRUE(worker);
  const Bytes first = pattern(250, 1), second = pattern(75, 2);
  ASSERT_TRUE((*worker)->feed(Context::background(), first));
  ASSERT_TRUE((*worker)->drain(Context::background()));
  {
    std::lock_guard lock(seen.mu);
    EXPECT_TRUE(seen.bytes == first) << "drain returns only after every fed byte is consumed";
  }
  ASSERT_TRUE((*worker)->feed(Context::background(), second));
  ASSERT_TRUE((*worker)->drain(Context::background()));
  Bytes both = first;
  both.insert(both.end(), second.begin(), second.end());
  std::lock_guard lock(seen.mu);
  EXPECT_TRUE(seen.bytes == both);
}

TEST(ChunkWorker, DrainWaitsForTheWorkInProgress) {
  Gate gate;
  std::atomic<bool> finished{false};
  auto blocking = gate.consumer();
  auto worker = ChunkWorker::start(
      [&](ByteView piece) -> Result<void> {
        auto done = blocking(piece);
        finished = true;
        return done;
      },
      16, 2);
  ASSERT_TRUE(worker);
  ASSERT_TRUE((*worker)->feed(Context::background(), pattern(16, 1)));
  ASSERT_TRUE(gate.waitEntered(1));  // the queue is empty now, the only buffer is being worked on
  std::atomic<bool> drained{false};
  std::thread draining([&] {
    EXPECT_TRUE((*worker)->drain(Context::background()));
    EXPECT_TRUE(finished.load()) << "drain returned before the work was done";
    drained = true;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(drained.load()) << "drain returned while the work was still running";
  gate.release();
  draining.join();
  EXPECT_TRUE(drained.load());
}

TEST(ChunkWorker, TheFirstErrorOfTheWorkIsEveryLaterAnswer) {
  // The work fails on its third buffer; what is fed afterwards must neither hang nor be consumed.
  for (const std::size_t buffers : {std::size_t{1}, std::size_t{4}}) {
    std::atomic<std::size_t> calls{0};
    const Error broken("disk of the digest is on fire");
    auto worker = ChunkWorker::start(
        [&](ByteView) -> Result<void> {
          if (++calls == 3) return fail(broken);
          return {};
        },
        64, buffers);
    ASSERT_TRUE(worker);
    const Bytes data = pattern(64 * 50, 3);
    std::optional<Error> error;
    for (std::size_t at = 0; at < data.size() && !error; at += 64) {
      if (auto fed = (*worker)->feed(Context::background(), ByteView(data).subspan(at, 64)); !fed) error = fed.error();
    }
    auto drained = (*worker)->drain(Context::background());
    ASSERT_FALSE(drained) << buffers;
    EXPECT_TRUE(is(drained.error(), broken)) << drained.error().text();
    if (error) {
      EXPECT_TRUE(is(*error, broken)) << error->text();
    }
    auto again = (*worker)->feed(Context::background(), data);
    ASSERT_FALSE(again);
    EXPECT_TRUE(is(again.error(), broken));
    // The failing call is the last one: nothing is consumed after it.
    EXPECT_EQ(calls.load(), 3u) << buffers;
  }
}

TEST(ChunkWorker, AnExceptionOfTheWorkBecomesItsError) {
  auto worker = ChunkWorker::start([](ByteView) -> Result<void> { throw std::runtime_error("out of luck"); }, 16, 2);
  ASSERT_TRUE(worker);
  ASSERT_TRUE((*worker)->feed(Context::background(), pattern(10, 1)));
  auto drained = (*worker)->drain(Context::background());
  ASSERT_FALSE(drained);
  EXPECT_NE(drained.error().text().find("out of luck"), std::string::npos) << drained.error().text();
}

TEST(ChunkWorker, AWaitEndsWithItsContext) {
  struct Case {
    const char* name;
    bool drain;     // the wait is drain's (else feed's, for a free buffer)
    bool deadline;  // the context ends by its deadline (else it is cancelled)
  };
  const std::vector<Case> cases = {
      {"feed, cancelled", false, false},
      {"feed, deadline", false, true},
      {"drain, cancelled", true, false},
      {"drain, deadline", true, true},
  };
  for (const Case& c : cases) {
    Gate gate;
    auto worker = ChunkWorker::start(gate.consumer(), 8, 2);
    ASSERT_TRUE(worker);
    // Fill the pool: one buffer in the blocked work, one queued behind it.
    ASSERT_TRUE((*worker)->feed(Context::background(), pattern(8, 1)));
    ASSERT_TRUE(gate.waitEntered(1)) << c.name;
    ASSERT_TRUE((*worker)->feed(Context::background(), pattern(7, 2))) << c.name;

    Context ctx = c.deadline ? Context::background().withTimeout(30ms) : Context::background().withCancel();
    Result<void> waited;
    std::thread waiting([&] { waited = c.drain ? (*worker)->drain(ctx) : (*worker)->feed(ctx, pattern(8, 3)); });
    if (!c.deadline) {
      std::this_thread::sleep_for(10ms);
      ctx.cancel();
    }
    waiting.join();
    ASSERT_FALSE(waited) << c.name << ": the wait outlived its context";
    EXPECT_TRUE(is(waited.error(), c.deadline ? errDeadlineExceeded : errCanceled))
        << c.name << ": " << waited.error().text();
    gate.release();
    // The worker is still sound afterwards: it ends when dropped.
    worker->reset();
  }
}

TEST(ChunkWorker, DroppingItStopsWithoutTheQueuedWork) {
  Gate gate;
  std::atomic<std::size_t> consumed{0};
  auto blocking = gate.consumer();
  auto worker = ChunkWorker::start(
      [&](ByteView piece) -> Result<void> {
        ++consumed;
        return blocking(piece);
      },
      4, 3);
  ASSERT_TRUE(worker);
  ASSERT_TRUE((*worker)->feed(Context::background(), pattern(4, 1)));
  ASSERT_TRUE(gate.waitEntered(1));
  ASSERT_TRUE((*worker)->feed(Context::background(), pattern(8, 2)));  // two more, queued
  // The call in progress may only end once the drop has begun, or the worker could rightly
  // take the next buffer: the gate opens when this thread sleeps after announcing the drop,
  // which it does only inside reset(), waiting for the worker.
  const pid_t dropping = ::gettid();
  std::atomic<bool> announced{false};
  std::atomic<bool> sawWait{false};
  std::thread releasing([&] {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!announced && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    while (!sawWait && std::chrono::steady_clock::now() < until) {
      sawWait = threadState(dropping) == 'S';
      if (!sawWait) std::this_thread::yield();
    }
    gate.release();
  });
  announced = true;
  worker->reset();  // waits only for the call in progress
  releasing.join();
  ASSERT_TRUE(sawWait) << "the dropping thread never waited for the worker";
  EXPECT_EQ(consumed.load(), 1u);
}

TEST(ChunkWorker, RefusesToStartWithoutWork) {
  auto worker = ChunkWorker::start(nullptr, 16, 2);
  EXPECT_FALSE(worker);
}

}  // namespace
}  // namespace mervik::detail
