#include "core/client/files/detail/chunk_pipeline.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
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

ChunkPipeline::Stage recording(Seen& seen) {
  return [&seen](std::span<std::uint8_t> piece) -> Result<void> {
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

// A pool of `buffers` buffers of `bufferSize` bytes that hands on only full buffers, unless
// `eager` says otherwise.
ChunkPipeline::Options pool(std::size_t bufferSize, std::size_t buffers, std::size_t eager = 0) {
  ChunkPipeline::Options options;
  options.bufferSize = bufferSize;
  options.buffers = buffers;
  options.eagerHandOff = eager == 0 ? bufferSize : eager;
  return options;
}

std::vector<ChunkPipeline::Stage> only(ChunkPipeline::Stage stage) {
  std::vector<ChunkPipeline::Stage> stages;
  stages.push_back(std::move(stage));
  return stages;
}

// A stage that blocks until released, to hold the pool full.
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
  ChunkPipeline::Stage stage() {
    return [this](std::span<std::uint8_t>) -> Result<void> {
      std::unique_lock lock(mu);
      ++entered;
      cv.notify_all();
      cv.wait(lock, [&] { return open; });
      return {};
    };
  }
};

TEST(ChunkPipeline, EveryStageSeesEveryByteInOrderAfterTheOneBefore) {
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
    // The first stage changes the bytes in place (as sealing would); the second must see them
    // changed, so it runs on each piece only after the first is done with it.
    Seen first, second;
    auto record = recording(first);
    std::vector<ChunkPipeline::Stage> stages;
    stages.push_back([&](std::span<std::uint8_t> piece) -> Result<void> {
      auto done = record(piece);
      for (auto& byte : piece) byte = static_cast<std::uint8_t>(byte ^ 0x5a);
      return done;
    });
    stages.push_back(recording(second));
    auto pipeline = ChunkPipeline::start(std::move(stages), pool(c.bufferSize, c.buffers));
    ASSERT_TRUE(pipeline) << c.name;
    Bytes fed;
    unsigned seed = 0;
    for (const std::size_t size : c.pieces) {
      const Bytes piece = pattern(size, ++seed);
      ASSERT_TRUE((*pipeline)->feed(Context::background(), piece)) << c.name;
      fed.insert(fed.end(), piece.begin(), piece.end());
    }
    ASSERT_TRUE((*pipeline)->drain(Context::background())) << c.name;
    Bytes changed = fed;
    for (auto& byte : changed) byte = static_cast<std::uint8_t>(byte ^ 0x5a);
    std::scoped_lock lock(first.mu, second.mu);
    EXPECT_TRUE(first.bytes == fed) << c.name << ": " << first.bytes.size() << " of " << fed.size() << " bytes";
    EXPECT_TRUE(second.bytes == changed) << c.name << ": " << second.bytes.size() << " of " << fed.size() << " bytes";
    EXPECT_LE(first.largest, c.bufferSize) << c.name;
    // The pool bounds the memory: no more distinct buffers than it holds.
    EXPECT_LE(first.buffers.size(), c.buffers) << c.name;
    EXPECT_LE(second.buffers.size(), c.buffers) << c.name;
    if (!fed.empty()) {
      EXPECT_NE(first.thread, std::this_thread::get_id()) << c.name;
      EXPECT_NE(second.thread, std::this_thread::get_id()) << c.name;
      EXPECT_NE(first.thread, second.thread) << c.name;
    }
  }
}

TEST(ChunkPipeline, DrainingTwiceContinuesTheSameStream) {
  Seen seen;
  auto pipeline = ChunkPipeline::start(only(recording(seen)), pool(100, 2));
  ASSERT_TRUE(pipeline);
  const Bytes first = pattern(250, 1), second = pattern(75, 2);
  ASSERT_TRUE((*pipeline)->feed(Context::background(), first));
  ASSERT_TRUE((*pipeline)->drain(Context::background()));
  {
    std::lock_guard lock(seen.mu);
    EXPECT_TRUE(seen.bytes == first) << "drain returns only after every fed byte is consumed";
  }
  ASSERT_TRUE((*pipeline)->feed(Context::background(), second));
  ASSERT_TRUE((*pipeline)->drain(Context::background()));
  Bytes both = first;
  both.insert(both.end(), second.begin(), second.end());
  std::lock_guard lock(seen.mu);
  EXPECT_TRUE(seen.bytes == both);
}

TEST(ChunkPipeline, AnIdleFirstStageGetsAPartBufferAtOnce) {
  // Bytes into a buffer of 1000: with a hand-off from 64 bytes the idle first stage gets 100 of
  // them without a drain and without the buffer filling up.
  Seen seen;
  std::condition_variable arrived;
  auto record = recording(seen);
  auto pipeline = ChunkPipeline::start(only([&](std::span<std::uint8_t> piece) -> Result<void> {
                                         auto done = record(piece);
                                         arrived.notify_all();
                                         return done;
                                       }),
                                       pool(1000, 2, 64));
  ASSERT_TRUE(pipeline);
  const Bytes data = pattern(100, 4);
  ASSERT_TRUE((*pipeline)->feed(Context::background(), data));
  std::unique_lock lock(seen.mu);
  ASSERT_TRUE(arrived.wait_for(lock, 5s, [&] { return seen.bytes.size() == data.size(); }));
  EXPECT_TRUE(seen.bytes == data);
  EXPECT_EQ(seen.calls, 1u);
}

TEST(ChunkPipeline, ABufferBelowTheEagerSizeWaitsToFill) {
  // With a pool of one buffer, a part buffer handed on early would make the stage see two
  // pieces; a buffer that waits to fill is seen once, whole.
  struct Case {
    const char* name;
    std::size_t eager;
    std::size_t first;  // fed first, the rest of the buffer after it
  };
  const std::vector<Case> cases = {
      {"below the eager size", 64, 63},
      {"full buffers only", 1000, 999},
  };
  for (const Case& c : cases) {
    Seen seen;
    auto pipeline = ChunkPipeline::start(only(recording(seen)), pool(1000, 1, c.eager));
    ASSERT_TRUE(pipeline) << c.name;
    const Bytes data = pattern(1000, 5);
    ASSERT_TRUE((*pipeline)->feed(Context::background(), ByteView(data).first(c.first))) << c.name;
    ASSERT_TRUE((*pipeline)->feed(Context::background(), ByteView(data).subspan(c.first))) << c.name;
    ASSERT_TRUE((*pipeline)->drain(Context::background())) << c.name;
    std::lock_guard lock(seen.mu);
    EXPECT_TRUE(seen.bytes == data) << c.name;
    EXPECT_EQ(seen.calls, 1u) << c.name;
    EXPECT_EQ(seen.largest, 1000u) << c.name;
  }
}

TEST(ChunkPipeline, DrainWaitsForTheWorkInProgress) {
  Gate gate;
  std::atomic<bool> finished{false};
  std::vector<ChunkPipeline::Stage> stages;
  stages.push_back([](std::span<std::uint8_t>) -> Result<void> { return {}; });
  auto blocking = gate.stage();
  stages.push_back([&](std::span<std::uint8_t> piece) -> Result<void> {
    auto done = blocking(piece);
    finished = true;
    return done;
  });
  auto pipeline = ChunkPipeline::start(std::move(stages), pool(16, 2));
  ASSERT_TRUE(pipeline);
  ASSERT_TRUE((*pipeline)->feed(Context::background(), pattern(16, 1)));
  ASSERT_TRUE(gate.waitEntered(1));  // nothing is queued now, the only buffer is in the last stage
  std::atomic<bool> drained{false};
  std::thread draining([&] {
    EXPECT_TRUE((*pipeline)->drain(Context::background()));
    EXPECT_TRUE(finished.load()) << "drain returned before the work was done";
    drained = true;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(drained.load()) << "drain returned while the work was still running";
  gate.release();
  draining.join();
  EXPECT_TRUE(drained.load());
}

TEST(ChunkPipeline, TheFirstErrorOfAStageIsEveryLaterAnswer) {
  // A stage fails on its third buffer; what is fed afterwards must neither hang nor be taken by
  // any stage, and the stage after the failing one never sees the failed buffer.
  for (const std::size_t failing : {std::size_t{0}, std::size_t{1}}) {
    for (const std::size_t buffers : {std::size_t{1}, std::size_t{4}}) {
      std::atomic<std::size_t> calls[2] = {0, 0};
      const Error broken("disk of the digest is on fire");
      std::vector<ChunkPipeline::Stage> stages;
      for (std::size_t i = 0; i < 2; ++i) {
        stages.push_back([&, i](std::span<std::uint8_t>) -> Result<void> {
          if (++calls[i] == 3 && i == failing) return fail(broken);
          return {};
        });
      }
      auto pipeline = ChunkPipeline::start(std::move(stages), pool(64, buffers));
      ASSERT_TRUE(pipeline);
      const Bytes data = pattern(64 * 50, 3);
      std::optional<Error> error;
      for (std::size_t at = 0; at < data.size() && !error; at += 64) {
        if (auto fed = (*pipeline)->feed(Context::background(), ByteView(data).subspan(at, 64)); !fed) {
          error = fed.error();
        }
      }
      auto drained = (*pipeline)->drain(Context::background());
      ASSERT_FALSE(drained) << failing << "/" << buffers;
      EXPECT_TRUE(is(drained.error(), broken)) << drained.error().text();
      if (error) {
        EXPECT_TRUE(is(*error, broken)) << error->text();
      }
      auto again = (*pipeline)->feed(Context::background(), data);
      ASSERT_FALSE(again);
      EXPECT_TRUE(is(again.error(), broken));
      // The failing call is the failing stage's last one.
      EXPECT_EQ(calls[failing].load(), 3u) << failing << "/" << buffers;
      if (failing == 0) {
        EXPECT_LE(calls[1].load(), 2u) << buffers;
      }
    }
  }
}

TEST(ChunkPipeline, AnExceptionOfAStageBecomesItsError) {
  auto pipeline = ChunkPipeline::start(
      only([](std::span<std::uint8_t>) -> Result<void> { throw std::runtime_error("out of luck"); }), pool(16, 2));
  ASSERT_TRUE(pipeline);
  ASSERT_TRUE((*pipeline)->feed(Context::background(), pattern(10, 1)));
  auto drained = (*pipeline)->drain(Context::background());
  ASSERT_FALSE(drained);
  EXPECT_NE(drained.error().text().find("out of luck"), std::string::npos) << drained.error().text();
}

TEST(ChunkPipeline, AWaitEndsWithItsContext) {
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
    auto pipeline = ChunkPipeline::start(only(gate.stage()), pool(8, 2));
    ASSERT_TRUE(pipeline);
    // Fill the pool: one buffer in the blocked stage, one filling behind it.
    ASSERT_TRUE((*pipeline)->feed(Context::background(), pattern(8, 1)));
    ASSERT_TRUE(gate.waitEntered(1)) << c.name;
    ASSERT_TRUE((*pipeline)->feed(Context::background(), pattern(7, 2))) << c.name;

    Context ctx = c.deadline ? Context::background().withTimeout(30ms) : Context::background().withCancel();
    Result<void> waited;
    std::thread waiting([&] { waited = c.drain ? (*pipeline)->drain(ctx) : (*pipeline)->feed(ctx, pattern(8, 3)); });
    if (!c.deadline) {
      std::this_thread::sleep_for(10ms);
      ctx.cancel();
    }
    waiting.join();
    ASSERT_FALSE(waited) << c.name << ": the wait outlived its context";
    EXPECT_TRUE(is(waited.error(), c.deadline ? errDeadlineExceeded : errCanceled))
        << c.name << ": " << waited.error().text();
    gate.release();
    // The pipeline is still sound afterwards: it ends when dropped.
    pipeline->reset();
  }
}

TEST(ChunkPipeline, DroppingItStopsWithoutTheQueuedWork) {
  Gate gate;
  std::atomic<std::size_t> consumed{0};
  auto blocking = gate.stage();
  auto pipeline = ChunkPipeline::start(only([&](std::span<std::uint8_t> piece) -> Result<void> {
                                         ++consumed;
                                         return blocking(piece);
                                       }),
                                       pool(4, 3));
  ASSERT_TRUE(pipeline);
  ASSERT_TRUE((*pipeline)->feed(Context::background(), pattern(4, 1)));
  ASSERT_TRUE(gate.waitEntered(1));
  ASSERT_TRUE((*pipeline)->feed(Context::background(), pattern(8, 2)));  // two more, queued
  // The call in progress may only end once the drop has begun, or the stage could rightly take
  // the next buffer: the gate opens when this thread sleeps after announcing the drop, which it
  // does only inside reset(), waiting for the stage.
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
  pipeline->reset();  // waits only for the call in progress
  releasing.join();
  ASSERT_TRUE(sawWait) << "the dropping thread never waited for the stage";
  EXPECT_EQ(consumed.load(), 1u);
}

TEST(ChunkPipeline, RefusesToStartWithoutWork) {
  EXPECT_FALSE(ChunkPipeline::start({}, pool(16, 2)));
  EXPECT_FALSE(ChunkPipeline::start(only(nullptr), pool(16, 2)));
}

}  // namespace
}  // namespace mervik::detail
