/*
 * Drives the journal that queues voice records and writes them on a thread of its own. Each
 * journal is given an append function, so most tests collect lines in memory, hold the writer at a
 * promise or make it fail on purpose. Callers use write() and then close(), which waits until the
 * queue is written; results are read only after that. The last test uses the real file instead.
 */
#include "app/voice_journals/p2p_journal.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "app/voice_journals/record_time.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace mervik::journals {
namespace {

using namespace std::chrono_literals;

// A fixed clock value with a fraction of 123 ms, so the time in each line can be compared exactly.
const std::chrono::system_clock::time_point kQueuedAt = std::chrono::system_clock::time_point(1'798'000'000'123'000'000ns);

// Collects the lines the writer appends, and which thread appended them.
struct Sink {
  // Guards both vectors, which grow together: threads[i] is the thread that brought lines[i].
  std::mutex mu;
  std::vector<boost::json::object> lines;
  std::vector<std::thread::id> threads;

  // The returned function points back to this Sink, so the Sink must be declared before the
  // journal and outlive it.
  P2PJournal::Append append() {
    return [this](const boost::json::object& line) -> Result<void> {
      std::lock_guard lock(mu);
      lines.push_back(line);
      threads.push_back(std::this_thread::get_id());
      return {};
    };
  }
  // Maps both kinds of record to one number, "n" for transport and the epoch for audio, so one
  // list can show the order across kinds. The epoch is read as unsigned because that is how the
  // record writes it.
  std::vector<std::int64_t> numbers() {
    std::lock_guard lock(mu);
    std::vector<std::int64_t> out;
    for (const auto& line : lines) {
      if (const auto* network = line.if_contains("network")) out.push_back(network->as_object().at("n").as_int64());
      else out.push_back(static_cast<std::int64_t>(line.at("audio").as_object().at("epoch").as_uint64()));
    }
    return out;
  }
};

boost::json::object transport(int n) { return boost::json::object{{"session", 1}, {"event", "sample"}, {"n", n}}; }

P2PAudioDiagnostic audio(std::uint64_t epoch) {
  P2PAudioDiagnostic a;
  a.Epoch = epoch;
  a.Event = "sample";
  a.Context = "running";
  return a;
}

TEST(P2PJournal, RecordsAreWrittenOffTheCallersThreadInOrder) {
  Sink sink;
  P2PJournal journal(sink.append(), [] { return kQueuedAt; });
  std::vector<std::int64_t> expected;
  for (int n = 0; n < 100; ++n) {  // fewer than the queue holds: none may be dropped
    // Records 0, 3, 6 and so on are audio and the rest transport, which shows that the two write()
    // overloads keep one common order.
    if (n % 3 == 0) journal.write(audio(static_cast<std::uint64_t>(n)));
    else journal.write(transport(n));
    expected.push_back(n);
  }
  journal.close();

  EXPECT_EQ(sink.numbers(), expected);
  // Read without the lock: close() has returned, so the writer no longer adds lines.
  for (std::size_t i = 0; i < sink.lines.size(); ++i) {
    const auto& line = sink.lines[i];
    EXPECT_NE(sink.threads[i], std::this_thread::get_id());
    // A line holds time, pid and one payload, in that order; the payload's key tells the kind.
    ASSERT_EQ(line.size(), 3u) << serializeJson(line);
    auto it = line.begin();
    EXPECT_EQ(it->key(), "time");
    EXPECT_EQ(it->value(), boost::json::value(localRecordTime(kQueuedAt)));
    ++it;
    EXPECT_EQ(it->key(), "pid");
    EXPECT_EQ(it->value(), boost::json::value(static_cast<std::int64_t>(::getpid())));
    ++it;
    if (i % 3 == 0) {
      EXPECT_EQ(it->key(), "audio");
      EXPECT_EQ(it->value(), boost::json::value(audio(i).toJson()));
    } else {
      EXPECT_EQ(it->key(), "network");
      EXPECT_EQ(it->value(), boost::json::value(transport(static_cast<int>(i))));
    }
  }
}

// The writer is stuck on its first record (a disk that does not answer): the queue takes 128
// more, the rest are dropped, and no write waits for the disk.
TEST(P2PJournal, AFullQueueDropsTheExcessAndNeverBlocks) {
  Sink sink;
  std::promise<void> entered;
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  // Touched only by the append function, which runs on the writer's thread, so it needs no lock.
  bool first = true;
  auto record = sink.append();
  P2PJournal journal([&](const boost::json::object& line) -> Result<void> {
    // True for the first record only. A second set_value() on the same promise would throw.
    if (std::exchange(first, false)) {
      entered.set_value();
      opened.wait();
    }
    return record(line);
  });

  journal.write(transport(0));
  entered.get_future().wait();  // the writer holds record 0; the queue is empty
  // With the writer held, records 1 to 128 fill the queue and 129 to 300 are dropped. The newest
  // records are lost, not the oldest.
  for (int n = 1; n <= 300; ++n) journal.write(transport(n));
  // Has to come before close(), which would otherwise wait for a writer that cannot move on.
  gate.set_value();
  journal.close();

  std::vector<std::int64_t> expected;
  // Runs from 0 to 128 inclusive, 129 lines: the one in the writer's hands plus a full queue.
  for (int n = 0; n <= static_cast<int>(P2PJournal::kQueueCapacity); ++n) expected.push_back(n);
  EXPECT_EQ(sink.numbers(), expected);
}

TEST(P2PJournal, CloseWaitsForWhatWasQueuedAndLaterRecordsAreDropped) {
  Sink sink;
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  auto record = sink.append();
  auto journal = std::make_unique<P2PJournal>([&](const boost::json::object& line) -> Result<void> {
    opened.wait();
    return record(line);
  });
  for (int n = 0; n < 5; ++n) journal->write(transport(n));
  // close() runs on a second thread because it cannot return until the gate is opened here.
  std::thread closer([&] { journal->close(); });
  gate.set_value();
  closer.join();
  EXPECT_EQ(sink.numbers(), (std::vector<std::int64_t>{0, 1, 2, 3, 4}));

  journal->write(transport(5));
  journal->write(audio(6));
  journal->close();  // again: nothing to wait for
  journal.reset();   // and the destructor closes once more
  EXPECT_EQ(sink.numbers(), (std::vector<std::int64_t>{0, 1, 2, 3, 4}));
}

// A run of failures is logged once, at its first record.
TEST(P2PJournal, FailuresAreLoggedOncePerRun) {
  std::mutex mu;
  std::vector<std::string> logged;
  setLogSinkForTesting([&](std::string_view line) {
    std::lock_guard lock(mu);
    logged.emplace_back(line);
  });
  // The runs of failures start at records 0, 3 and 8, so three lines are logged. A success in
  // between ends a run, which is why record 3 is logged again while 1, 4 and 5 are not.
  const std::vector<bool> outcomes = {false, false, true, false, false, false, true, true, false};
  std::size_t next = 0;
  {
    P2PJournal journal([&](const boost::json::object&) -> Result<void> {
      if (outcomes.at(next++)) return {};
      // next has already moved on, so next - 1 is the number of the failing record.
      return fail("disk full " + std::to_string(next - 1));
    });
    for (std::size_t n = 0; n < outcomes.size(); ++n) journal.write(transport(static_cast<int>(n)));
    journal.close();
  }
  // Takes the sink away before logged and mu go out of scope, since the sink refers to both.
  setLogSinkForTesting(nullptr);

  ASSERT_EQ(logged.size(), 3u);
  const char* failures[] = {"disk full 0", "disk full 3", "disk full 8"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_NE(logged[i].find(std::string("Write P2P diagnostic log: ") + failures[i] + "\n"), std::string::npos)
        << logged[i];
  }
}

TEST(P2PJournal, TheProcessJournalAppendsToItsFile) {
  test::TempDir dir;
  auto journal = P2PJournal::newP2PJournal([&]() -> Result<std::filesystem::path> { return dir.path(); });
  journal->write(transport(1));
  journal->write(audio(2));
  journal->close();

  std::ifstream in(dir.path() / "Mervik" / "logs" / "voice-p2p.jsonl");
  std::vector<boost::json::object> lines;
  for (std::string line; std::getline(in, line);) {
    auto parsed = parseJson(line);
    ASSERT_TRUE(parsed.has_value()) << line;
    lines.push_back(parsed->as_object());
  }
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].at("network"), boost::json::value(transport(1)));
  // Parsed numbers come back signed while toJson() holds unsigned ones; Boost.JSON compares
  // integers by value, so they still match.
  EXPECT_EQ(lines[1].at("audio"), boost::json::value(audio(2).toJson()));
  EXPECT_FALSE(lines[0].contains("audio"));
  EXPECT_FALSE(lines[1].contains("network"));
}

}  // namespace
}  // namespace mervik::journals
