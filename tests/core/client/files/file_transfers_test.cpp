/*
 * Tests the registry that tracks running transfers, without any network: the tests call start,
 * passed, cancel and finish themselves, in the order a real transfer would. A transfer is
 * registered by its start, counts bytes through a reader, becomes sealed when the count reaches
 * its size, and is released by finish, which tells whether the user had cancelled it. The empty
 * identifier stands for the upload and any other for a download. Expectations are mostly checked
 * as the exact sequence of emitted events.
 */
#include "core/client/files/file_transfers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace mervik {
namespace {

using namespace std::chrono_literals;

// An empty id makes this an upload, any other a download. The size sets the byte count at which
// the transfer is sealed.
File fileOf(std::string id, std::int64_t size) {
  File f;
  f.ID = std::move(id);
  f.Name = "report.pdf";
  f.Kind = "document";
  f.Size = size;
  return f;
}

// Collects the events of a registry.
struct Events {
  std::mutex mu;
  std::vector<FileEvent> list;

  // The returned sink points back to this object, so it must outlive the registry; the tests
  // declare it first for that reason. The lock is needed because readers may report from another
  // thread.
  FileEventSink sink() {
    return [this](const FileEvent& e) {
      std::lock_guard lock(mu);
      list.push_back(e);
    };
  }
  std::vector<FileEvent> all() {
    std::lock_guard lock(mu);
    return list;
  }
  // (state, bytes) of each transfer event, in order.
  std::vector<std::pair<std::string, std::int64_t>> states() {
    std::vector<std::pair<std::string, std::int64_t>> out;
    // Works on a copy taken under the lock. Final events carry 0 bytes, so a finished transfer
    // ends in ("finished", 0) whatever its size.
    for (const auto& e : all()) {
      EXPECT_EQ(e.type, "attachmentTransfer");
      if (e.transfer) out.emplace_back(e.transfer->state, e.transfer->bytes);
    }
    return out;
  }
};

TEST(FileEventJson, OmitsEmptyMembersAndKeepsOrder) {
  struct Case {
    FileEvent event;
    std::string json;
  };
  // Only optional members are dropped when empty: the transfer keeps "id" as "" and "bytes" as 0,
  // while an empty client tag disappears.
  const std::vector<Case> cases = {
      {{"attachmentUpdated", "0123456789abcdef01234567", "", "", std::nullopt},
       R"({"type":"attachmentUpdated","value":"0123456789abcdef01234567"})"},
      {{"attachmentError", "", "", "", std::nullopt}, R"({"type":"attachmentError"})"},
      {{"x", "v", "r", "s", std::nullopt}, R"({"type":"x","value":"v","room":"r","status":"s"})"},
      {{"attachmentTransfer", "", "", "", AttachmentProgress{"", "a.pdf", 5, 10, "progress", ""}},
       R"({"type":"attachmentTransfer","transfer":{"id":"","name":"a.pdf","bytes":5,"total":10,"state":"progress"}})"},
      {{"attachmentTransfer", "", "", "", AttachmentProgress{"id1", "a", 0, 3, "finished", "tag-7"}},
       R"({"type":"attachmentTransfer","transfer":{"id":"id1","name":"a","bytes":0,"total":3,"state":"finished","clientTag":"tag-7"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.event.json(), c.json);
}

class FileTransfersTest : public ::testing::Test {
 protected:
  // Derived from the background context so that a test can cancel it without touching anything
  // outside the fixture.
  Context session = Context::background().withCancel();
  Events events;
};

TEST_F(FileTransfersTest, OneTransferPerIdentifierAndTheStartIsAnnounced) {
  FileTransfers transfers(session, events.sink(), 0ms);
  auto upload = transfers.start("tag-1", fileOf("", 10));
  ASSERT_TRUE(upload);
  // The slot belongs to the identifier, not to the client tag, so a second upload is refused even
  // with another tag.
  auto second = transfers.start("tag-2", fileOf("", 4));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "Файл уже передаётся");
  auto download = transfers.start("", fileOf("aaaaaaaaaaaaaaaaaaaaaaaa", 4));
  ASSERT_TRUE(download) << "a download runs beside the upload";
  EXPECT_TRUE(transfers.running(""));

  auto all = events.all();
  // One event for each start that succeeded; the refused one announced nothing.
  ASSERT_EQ(all.size(), 2u);
  ASSERT_TRUE(all[0].transfer);
  EXPECT_EQ(all[0].transfer->clientTag, "tag-1");
  EXPECT_EQ(all[0].transfer->state, "progress");
  EXPECT_EQ(all[0].transfer->bytes, 0);
  EXPECT_EQ(all[0].transfer->total, 10);

  EXPECT_FALSE(transfers.finish(*upload));
  EXPECT_FALSE(transfers.running(""));
  EXPECT_TRUE(transfers.start("tag-3", fileOf("", 1))) << "the upload slot is free again";
}

TEST_F(FileTransfersTest, ProgressIsCountedSealedAndThrottled) {
  struct Case {
    std::chrono::milliseconds interval;
    std::vector<std::size_t> reads;
    std::vector<std::pair<std::string, std::int64_t>> expected;
  };
  // Both rows use a size of 10. In the first the reads add up to 3, 6 and 12, and the last is
  // reported as 10. In the second the counts 3 and 6 fall within the hour and are skipped, but 10
  // completes the file and is reported anyway.
  const std::vector<Case> cases = {
      // Every read is far enough apart: each one reports, the last one capped at the size.
      {0ms, {3, 3, 6}, {{"progress", 0}, {"progress", 3}, {"progress", 6}, {"progress", 10}, {"finished", 0}}},
      // Reads within the interval stay quiet; the completion always reports.
      {1h, {3, 3, 4}, {{"progress", 0}, {"progress", 10}, {"finished", 0}}},
  };
  for (const auto& c : cases) {
    Events local;
    FileTransfers transfers(session, local.sink(), c.interval);
    auto t = transfers.start("", fileOf("bbbbbbbbbbbbbbbbbbbbbbbb", 10));
    ASSERT_TRUE(t);
    TransferReader reader(transfers, *t);
    for (std::size_t i = 0; i < c.reads.size(); ++i) {
      ASSERT_TRUE(reader.passed(c.reads[i]));
      // Sealed exactly with the read that reaches the size, not earlier. From then on a cancel is
      // refused, so a complete file cannot be reported as cancelled.
      EXPECT_EQ((*t)->sealed, i + 1 == c.reads.size());
    }
    EXPECT_FALSE(transfers.cancel("bbbbbbbbbbbbbbbbbbbbbbbb")) << "a sealed transfer cannot be cancelled";
    EXPECT_FALSE(transfers.finish(*t));
    EXPECT_EQ(local.states(), c.expected) << "interval " << c.interval.count();
    EXPECT_FALSE(transfers.paused("bbbbbbbbbbbbbbbbbbbbbbbb"));
  }
}

// The count of 0 already equals the size, so no read is needed to seal it and it can never be
// cancelled.
TEST_F(FileTransfersTest, AnEmptyFileIsSealedFromTheStart) {
  FileTransfers transfers(session, events.sink(), 0ms);
  auto t = transfers.start("", fileOf("", 0));
  ASSERT_TRUE(t);
  EXPECT_TRUE((*t)->sealed);
  EXPECT_FALSE(transfers.cancel(""));
}

TEST_F(FileTransfersTest, CancellingStopsTheTransferAndPausesADownload) {
  const std::string id = "cccccccccccccccccccccccc";
  FileTransfers transfers(session, events.sink(), 0ms);
  EXPECT_FALSE(transfers.cancel(id)) << "nothing runs under this identifier";
  EXPECT_FALSE(transfers.paused(id));

  auto t = transfers.start("", fileOf(id, 8));
  ASSERT_TRUE(t);
  TransferReader reader(transfers, *t);
  // Half of the 8 bytes, so the transfer is not sealed and the cancel below can still take effect.
  ASSERT_TRUE(reader.passed(4));
  EXPECT_TRUE(transfers.cancel(id));
  EXPECT_TRUE((*t)->ctx.done()) << "the request of the transfer is aborted";
  EXPECT_FALSE(session.done()) << "the session goes on";
  EXPECT_TRUE(transfers.paused(id));
  // The stopped transfer reports nothing more, and its last bytes cannot seal it.
  auto last = reader.passed(4);
  ASSERT_FALSE(last);
  EXPECT_TRUE(is(last.error(), errCanceled));
  EXPECT_FALSE((*t)->sealed);
  // True tells the caller that the user stopped it, which separates this from a failure or the end
  // of the session.
  EXPECT_TRUE(transfers.finish(*t));

  EXPECT_EQ(events.states(), (std::vector<std::pair<std::string, std::int64_t>>{
                                 {"progress", 0}, {"progress", 4}, {"canceled", 0}}));

  // Paused until resumed.
  auto again = transfers.start("", fileOf(id, 8));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "Скачивание отменено");
  EXPECT_TRUE(transfers.resume(id));
  EXPECT_FALSE(transfers.resume(id)) << "only the first resume finds it paused";
  EXPECT_TRUE(transfers.start("", fileOf(id, 8)));
}

// Only downloads are paused. Were the empty identifier paused too, every later upload would be
// refused until someone resumed it.
TEST_F(FileTransfersTest, CancellingTheUploadDoesNotPauseAnything) {
  FileTransfers transfers(session, events.sink(), 0ms);
  auto t = transfers.start("tag", fileOf("", 5));
  ASSERT_TRUE(t);
  EXPECT_TRUE(transfers.cancel(""));
  EXPECT_FALSE(transfers.paused(""));
  EXPECT_TRUE(transfers.finish(*t));
  EXPECT_TRUE(transfers.start("tag", fileOf("", 5))) << "a new upload may start";
}

// The transfer's context depends on the session's, so ending the session stops the request, but
// finish returns false because no user cancelled.
TEST_F(FileTransfersTest, EndingTheSessionEndsItsTransfers) {
  FileTransfers transfers(session, events.sink(), 0ms);
  auto t = transfers.start("", fileOf("dddddddddddddddddddddddd", 5));
  ASSERT_TRUE(t);
  session.cancel();
  EXPECT_TRUE((*t)->ctx.done());
  EXPECT_FALSE(transfers.finish(*t)) << "not stopped by the user";
}

TEST_F(FileTransfersTest, ProgressNeverFollowsTheFinalEvent) {
  // Readers and the finisher race; the final event must stay last.
  for (int round = 0; round < 20; ++round) {
    Events local;
    FileTransfers transfers(session, local.sink(), 0ms);
    auto t = transfers.start("", fileOf("", 1000));
    ASSERT_TRUE(t);
    std::thread reader([&] {
      TransferReader counting(transfers, *t);
      for (int i = 0; i < 100; ++i) {
        // After the cancel, passed() returns an error, which ends the loop early.
        if (!counting.passed(1)) break;
      }
    });
    transfers.cancel("");
    transfers.finish(*t);
    // The reader uses the registry and the transfer by reference, so it must end before both go
    // out of scope, and before the events are compared.
    reader.join();
    auto states = local.states();
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back().first, "canceled");
  }
}

}  // namespace
}  // namespace mervik
