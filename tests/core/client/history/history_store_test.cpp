/*
 * Checks the transactional key-value store under the local history, and the sealing that
 * LocalHistory puts on top of it. Tests work through update and view callbacks on a store file in
 * a temporary folder: an update that returns success is committed, one that returns an error is
 * undone as a whole. The outcome is then read in a later transaction, after reopening, or from
 * another process. Two tests fork a child that signals the parent over a pipe, one to hold the
 * file open and one to be killed while writing.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstring>
#include <string>

#include "core/client/history/history_store.hpp"
#include "core/client/history/local_history.hpp"
#include "support/temp_dir.hpp"
#include "util/random.hpp"

namespace mervik {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

Bytes b(std::string_view text) { return toBytes(text); }

// A failed open is reported without ending the test and gives null, so each caller asserts the
// pointer before using it.
std::shared_ptr<HistoryStore> openStore(const std::filesystem::path& path) {
  auto store = HistoryStore::open(path);
  EXPECT_TRUE(store) << store.error().text();
  return store.value_or(nullptr);
}

TEST(HistoryStore, KeysOrderAsUnsignedBytesAndCursorsWalkBothWays) {
  test::TempDir dir;
  auto store = openStore(dir.path() / "h.db");
  ASSERT_TRUE(store);
  // Keys compare byte by byte, a shorter key before its extensions. 0x80 after 0x7f is the telling
  // case: as a signed byte it would be -128 and sort before 0x00.
  const std::vector<Bytes> sorted = {Bytes{}, Bytes{0x00}, Bytes{0x00, 0x00}, Bytes{0x01}, Bytes{0x7f}, Bytes{0x80},
                                     Bytes{0x80, 0x01}, Bytes{0xff}};
  ASSERT_TRUE(store->update([&](HistoryWriteTx& tx) -> Result<void> {
    // Written from last to first, so a walk in insertion order could not pass for a sorted one.
    for (auto it = sorted.rbegin(); it != sorted.rend(); ++it) {
      if (auto put = tx.put(b("bucket"), *it, Bytes{static_cast<std::uint8_t>(it - sorted.rbegin())}); !put) return put;
    }
    // In key order 0x50 would fall between 0x01 and 0x7f, so a cursor that strays out of its
    // bucket would show it.
    return tx.put(b("other"), Bytes{0x50}, b("elsewhere"));
  }));
  ASSERT_TRUE(store->view([&](HistoryReadTx& tx) -> Result<void> {
    auto cursor = tx.cursor(b("bucket"));
    EXPECT_TRUE(cursor && *cursor);
    std::vector<Bytes> forward;
    for (auto e = (*cursor)->first(); e && *e; e = (*cursor)->next()) forward.push_back((*e)->key);
    EXPECT_EQ(forward, sorted);
    std::vector<Bytes> backward;
    for (auto e = (*cursor)->last(); e && *e; e = (*cursor)->prev()) backward.insert(backward.begin(), (*e)->key);
    EXPECT_EQ(backward, sorted);

    // Seek lands on the first key not below the one asked for: 0x02 is absent, so it finds 0x7f,
    // and prev then steps to 0x01.
    auto seek = (*cursor)->seek(Bytes{0x02});
    EXPECT_TRUE(seek && *seek && (*seek)->key == Bytes{0x7f});
    auto prev = (*cursor)->prev();
    EXPECT_TRUE(prev && *prev && (*prev)->key == Bytes{0x01});
    auto pastEnd = (*cursor)->seek(Bytes{0xff, 0x00});
    EXPECT_TRUE(pastEnd && !*pastEnd);
    // A failed move keeps the position.
    auto stillThere = (*cursor)->next();
    // The position is still 0x01, where the earlier prev left it, so next gives 0x7f.
    EXPECT_TRUE((stillThere && *stillThere && (*stillThere)->key == Bytes{0x7f}));
    return {};
  }));
}

TEST(HistoryStore, BucketsSequencesDeletionAndRollback) {
  test::TempDir dir;
  auto store = openStore(dir.path() / "h.db");
  ASSERT_TRUE(store);
  // Bucket names are plain bytes; handled as a C string, this one would end at its leading zero.
  const Bytes rawName = {0x00, 0xff, 0x10};
  ASSERT_TRUE(store->update([&](HistoryWriteTx& tx) -> Result<void> {
    for (std::uint64_t want : {1u, 2u, 3u}) {
      auto seq = tx.nextSequence(rawName);
      if (!seq) return fail(seq.error());
      EXPECT_EQ(*seq, want);
    }
    // Counters belong to a bucket: v1 starts at 1 although the first bucket has reached 3. Asking
    // for a number is enough to start one.
    auto other = tx.nextSequence(b("v1"));
    EXPECT_TRUE(other && *other == 1u);
    if (auto put = tx.put(rawName, b("k"), b("v")); !put) return put;
    return tx.createBucket(b("empty"));
  }));
  // A failed transaction leaves nothing behind, sequence included.
  auto failed = store->update([&](HistoryWriteTx& tx) -> Result<void> {
    (void)tx.nextSequence(rawName);
    (void)tx.put(rawName, b("k"), b("changed"));
    (void)tx.deleteBucket(b("empty"));
    (void)tx.put(b("ghost"), b("k"), b("v"));
    return fail("stop");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "stop");
  ASSERT_TRUE(store->update([&](HistoryWriteTx& tx) -> Result<void> {
    // Four and not five, because the number taken by the failed transaction was given back.
    auto seq = tx.nextSequence(rawName);
    EXPECT_TRUE(seq && *seq == 4u);
    auto value = tx.get(rawName, b("k"));
    EXPECT_TRUE(value && *value && **value == b("v"));
    // The value_or fallback is the opposite of what is expected, here and in the checks below, so
    // an error fails them as well.
    EXPECT_TRUE(tx.hasBucket(b("empty")).value_or(false));
    // A bucket made by the failed transaction is gone, also when a new one takes its place.
    EXPECT_FALSE(tx.hasBucket(b("ghost")).value_or(true));
    if (auto put = tx.put(b("fresh"), b("k"), b("fresh")); !put) return put;
    auto ghost = tx.get(b("ghost"), b("k"));
    EXPECT_TRUE(ghost && !*ghost);
    if (auto removed = tx.remove(rawName, b("k")); !removed) return removed;
    auto gone = tx.get(rawName, b("k"));
    EXPECT_TRUE(gone && !*gone);
    if (auto put = tx.put(rawName, b("k2"), b("v2")); !put) return put;
    return tx.deleteBucket(rawName);
  }));
  ASSERT_TRUE(store->update([&](HistoryWriteTx& tx) -> Result<void> {
    EXPECT_FALSE(tx.hasBucket(rawName).value_or(true));
    auto cursor = tx.cursor(rawName);
    // A missing bucket gives a successful result that holds no cursor, so both levels need testing
    // before use.
    EXPECT_TRUE(cursor && !*cursor);
    auto k2 = tx.get(rawName, b("k2"));
    EXPECT_TRUE(k2 && !*k2);
    // A deleted bucket starts again with fresh keys and sequence.
    auto seq = tx.nextSequence(rawName);
    EXPECT_TRUE(seq && *seq == 1u);
    return {};
  }));
  store->close();
  EXPECT_FALSE(store->view([](HistoryReadTx&) -> Result<void> { return {}; }));
}

// Sequence numbers are remembered between transactions; what is remembered must follow the
// file through reopening, rollbacks and a bucket deleted and made again in one transaction.
TEST(HistoryStore, SequencesFollowTheFileAcrossReopeningAndRollback) {
  test::TempDir dir;
  const auto path = dir.path() / "h.db";
  // Numbers start at 1, so the 0 returned for a failed call cannot match an expected value.
  auto bump = [](HistoryWriteTx& tx, std::string_view bucket) {
    auto seq = tx.nextSequence(b(bucket));
    return seq.value_or(0);
  };
  {
    // The inner block lets go of the store at its end, so the numbers checked after it have to
    // come from the file.
    auto store = openStore(path);
    ASSERT_TRUE(store);
    for (std::uint64_t want = 1; want <= 3; ++want) {
      ASSERT_TRUE(store->update([&](HistoryWriteTx& tx) -> Result<void> {
        EXPECT_EQ(bump(tx, "a"), want);
        return {};
      }));
    }
    ASSERT_TRUE(store->update([&](HistoryWriteTx& tx) -> Result<void> {
      EXPECT_EQ(bump(tx, "b"), 1u);
      EXPECT_EQ(bump(tx, "a"), 4u);
      // Deleted and made again within the transaction: a fresh counter.
      if (auto removed = tx.deleteBucket(b("b")); !removed) return removed;
      EXPECT_EQ(bump(tx, "b"), 1u);
      EXPECT_EQ(bump(tx, "b"), 2u);
      return {};
    }));
    ASSERT_FALSE(store->update([&](HistoryWriteTx& tx) -> Result<void> {
      EXPECT_EQ(bump(tx, "a"), 5u);
      EXPECT_EQ(bump(tx, "a"), 6u);
      return fail("stop");
    }));
  }
  auto store = openStore(path);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->update([&](HistoryWriteTx& tx) -> Result<void> {
    // The file was left with a at 4 and b at 2: the 5 and 6 were rolled back, and b had been
    // deleted and started again before reaching 2.
    EXPECT_EQ(bump(tx, "a"), 5u);
    EXPECT_EQ(bump(tx, "b"), 3u);
    return {};
  }));
  ASSERT_TRUE(store->update([&](HistoryWriteTx& tx) -> Result<void> {
    EXPECT_EQ(bump(tx, "a"), 6u);
    return {};
  }));
}

// Transactions far larger than the page cache (so pages reach the log before the commit),
// rolled back and committed in turns, must leave exactly the committed values, before and after
// reopening.
TEST(HistoryStore, LargeAndRolledBackTransactionsLeaveExactlyTheCommittedValues) {
  test::TempDir dir;
  const auto path = dir.path() / "h.db";
  constexpr int kValues = 24;
  // Apart from the first byte, value i is filled with round * 31 + i: value 2 holds 33 in round 1
  // and 64 in round 2. With 24 values and a step of 31, rounds 1 to 4 share no fill byte, so data
  // left from another round is noticed.
  auto valueOf = [](int round, int i) {
    Bytes value(512 * 1024, static_cast<std::uint8_t>(round * 31 + i));
    value[0] = static_cast<std::uint8_t>(i);
    return value;
  };
  // Writes 24 values of 512 KiB, 12 MiB in all, then the round marker in a second bucket. Being
  // one transaction, values and marker must change together.
  auto fill = [&](HistoryWriteTx& tx, int round) -> Result<void> {
    for (int i = 0; i < kValues; ++i) {
      if (auto put = tx.put(b("big"), Bytes{static_cast<std::uint8_t>(i)}, valueOf(round, i)); !put) return put;
    }
    return tx.put(b("small"), b("round"), Bytes{static_cast<std::uint8_t>(round)});
  };
  auto expectRound = [&](HistoryStore& store, int round) {
    ASSERT_TRUE(store.view([&](HistoryReadTx& tx) -> Result<void> {
      for (int i = 0; i < kValues; ++i) {
        auto value = tx.get(b("big"), Bytes{static_cast<std::uint8_t>(i)});
        EXPECT_TRUE(value && *value && **value == valueOf(round, i)) << "round " << round << " value " << i;
      }
      auto marker = tx.get(b("small"), b("round"));
      EXPECT_TRUE(marker && *marker && **marker == Bytes{static_cast<std::uint8_t>(round)});
      return {};
    }));
  };
  auto store = openStore(path);
  ASSERT_TRUE(store);
  auto first = store->update([&](HistoryWriteTx& tx) { return fill(tx, 1); });
  ASSERT_TRUE(first) << first.error().text();
  // Round 2 overwrites every value of round 1 before it fails, so the rollback has to bring all of
  // them back.
  ASSERT_FALSE(store->update([&](HistoryWriteTx& tx) -> Result<void> {
    if (auto filled = fill(tx, 2); !filled) return filled;
    return fail("stop");
  }));
  expectRound(*store, 1);
  ASSERT_TRUE(store->update([&](HistoryWriteTx& tx) { return fill(tx, 3); }));
  expectRound(*store, 3);
  // Enough for a checkpoint, after which the log is written again from its start.
  ASSERT_TRUE(store->update([&](HistoryWriteTx& tx) { return fill(tx, 4); }));
  // Moves the marker to 5 and back to 4 in two small commits. The final checks can then expect
  // round 4 throughout, although the newest commits are not the large one.
  ASSERT_TRUE(store->update([&](HistoryWriteTx& tx) { return tx.put(b("small"), b("round"), Bytes{5}); }));
  ASSERT_TRUE(store->update([&](HistoryWriteTx& tx) { return tx.put(b("small"), b("round"), Bytes{4}); }));
  expectRound(*store, 4);
  store->close();
  auto reopened = openStore(path);
  ASSERT_TRUE(reopened);
  expectRound(*reopened, 4);
}

TEST(HistoryStore, FileIsPrivateAndValuesSurviveReopening) {
  test::TempDir dir;
  const auto path = dir.path() / "h.db";
  {
    auto store = openStore(path);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->update([](HistoryWriteTx& tx) { return tx.put(b("v1"), b("state"), b("x")); }));
  }
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // Covers whatever else the store left in the folder beside the database: group and others may
  // have no access at all.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    ASSERT_EQ(::stat(entry.path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 077, 0u) << entry.path();
  }
  auto store = openStore(path);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->view([](HistoryReadTx& tx) -> Result<void> {
    auto value = tx.get(b("v1"), b("state"));
    EXPECT_TRUE(value && *value && **value == b("x"));
    return {};
  }));
  // Opening creates the file but not the folder it belongs in.
  EXPECT_FALSE(HistoryStore::open(dir.path() / "missing-folder" / "h.db"));
}

// Reads one byte from `fd` within `timeout`; false on time-out or end of file.
bool readByte(int fd, milliseconds timeout) {
  const auto deadline = steady_clock::now() + timeout;
  while (steady_clock::now() < deadline) {
    // select overwrites the set and may change the timeout, so both are built anew in each pass.
    // The 20 ms slices bound how far the wait can run past the deadline.
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    timeval tv{0, 20'000};
    if (::select(fd + 1, &set, nullptr, nullptr, &tv) > 0) {
      char c;
      // End of file also makes the descriptor readable; read then returns 0, and the result is
      // false without waiting for the deadline.
      return ::read(fd, &c, 1) == 1;
    }
  }
  return false;
}

TEST(HistoryStore, SecondProcessIsRefusedAfterTheLockTimeout) {
  test::TempDir dir;
  const auto path = dir.path() / "h.db";
  // ready carries one byte from the child once it holds the file. Nothing is written to release:
  // the parent closes its end, and the child's read returns at end of file. That needs the child
  // to close its own copy of the write end first.
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    auto store = HistoryStore::open(path);
    // _exit skips destructors and exit handlers, so the child does not remove the temporary folder
    // it shares with the parent.
    if (!store) ::_exit(2);
    if (::write(ready[1], "r", 1) != 1) ::_exit(3);
    char c;
    (void)!::read(release[0], &c, 1);  // until the parent lets go
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  ASSERT_TRUE(readByte(ready[0], milliseconds(5000)));

  const auto start = steady_clock::now();
  auto second = HistoryStore::open(path);
  const auto waited = steady_clock::now() - start;
  EXPECT_FALSE(second);
  // The lower bound shows that open kept trying before it gave up, the upper one that it did not
  // wait for the child, which holds the file until released.
  EXPECT_GE(waited, milliseconds(240));
  EXPECT_LT(waited, milliseconds(3000));

  ::close(release[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(ready[0]);
  // Once the holder is gone the file opens at once.
  EXPECT_TRUE(HistoryStore::open(path, milliseconds(0)));
}

TEST(HistoryStore, KilledWriterLeavesEveryCommittedValue) {
  test::TempDir dir;
  const auto path = dir.path() / "h.db";
  int committed[2];
  ASSERT_EQ(::pipe(committed), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(committed[0]);
    auto store = HistoryStore::open(path);
    if (!store) ::_exit(2);
    const Bytes value(1024, 0xab);
    for (std::uint32_t i = 0; i < 1'000'000; ++i) {
      auto done = (*store)->update([&](HistoryWriteTx& tx) -> Result<void> {
        auto seq = tx.nextSequence(b("room"));
        if (!seq) return fail(seq.error());
        Bytes key(8);
        // Big-endian, so byte order is number order: 258 becomes six zero bytes, then 1 and 2.
        for (int k = 0; k < 8; ++k) key[k] = static_cast<std::uint8_t>(*seq >> (56 - 8 * k));
        return tx.put(b("room"), key, value);
      });
      if (!done) ::_exit(3);
      // Sent only after update has returned, so each byte the parent reads stands for a finished
      // commit.
      if (::write(committed[1], "c", 1) != 1) ::_exit(4);
    }
    ::_exit(0);
  }
  ::close(committed[1]);
  std::uint64_t reported = 0;
  while (reported < 40 && readByte(committed[0], milliseconds(5000))) ++reported;
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child that had ended by itself, say with code 3, does not count as signalled and fails here.
  ASSERT_TRUE(WIFSIGNALED(status));
  // Commits reported after the last read still count.
  while (readByte(committed[0], milliseconds(50))) ++reported;
  ::close(committed[0]);
  ASSERT_GE(reported, 40u);

  auto store = openStore(path);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->update([&](HistoryWriteTx& tx) -> Result<void> {
    auto cursor = tx.cursor(b("room"));
    EXPECT_TRUE(cursor && *cursor);
    std::uint64_t count = 0;
    for (auto e = (*cursor)->first(); e && *e; e = (*cursor)->next()) {
      ++count;
      EXPECT_EQ((*e)->value, Bytes(1024, 0xab));
      // The last key byte is the sequence number modulo 256, so matching it against the running
      // count shows there is no gap.
      EXPECT_EQ((*e)->key[7], static_cast<std::uint8_t>(count)) << count;
    }
    EXPECT_GE(count, reported);
    EXPECT_LE(count, reported + 1);  // at most the one that committed without being reported
    auto seq = tx.nextSequence(b("room"));
    // The counter was committed together with the values, so it continues directly after the last
    // one found.
    EXPECT_TRUE(seq && *seq == count + 1);
    return {};
  }));
}

TEST(LocalHistoryValues, SealedUnderTheirKeyAndBox) {
  test::TempDir dir;
  auto store = openStore(dir.path() / "h.db");
  ASSERT_TRUE(store);
  LocalHistory account = newLocalHistory(SecretBytes(randomBytes(32)));
  account.db = store;
  const LocalHistory room = account.forRoom("room-1");
  const Bytes roomBucket = account.roomBucket("room-1");
  const Bytes messageKey = {'m', 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1};
  const Bytes otherKey = {'m', 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 2};
  const boost::json::value state = {{"rooms", boost::json::array{"a"}}};
  const boost::json::value message = {{"text", "привет"}};
  ASSERT_TRUE(store->update([&](HistoryWriteTx& tx) -> Result<void> {
    if (auto put = account.put(tx, b("v1"), b("state"), state); !put) return put;
    if (auto put = room.put(tx, roomBucket, messageKey, message); !put) return put;
    // Copies of the stored bytes under other keys and buckets.
    auto sealedState = tx.get(b("v1"), b("state"));
    auto sealedMessage = tx.get(roomBucket, messageKey);
    if (!sealedState || !*sealedState || !sealedMessage || !*sealedMessage) return fail("missing");
    EXPECT_EQ((*sealedMessage)->size(), boost::json::serialize(message).size() + 28);
    // tx.put stores bytes as given, without sealing, so these are exact copies that differ only in
    // where they lie.
    if (auto put = tx.put(b("v1"), b("state2"), **sealedState); !put) return put;
    if (auto put = tx.put(roomBucket, b("state"), **sealedState); !put) return put;
    if (auto put = tx.put(roomBucket, otherKey, **sealedMessage); !put) return put;
    // Ten bytes are fewer than the 28 that sealing adds, so this cannot be a sealed value of any
    // length.
    return tx.put(b("v1"), b("broken"), Bytes(10, 1));
  }));
  ASSERT_TRUE(store->view([&](HistoryReadTx& tx) -> Result<void> {
    auto gotState = account.get(tx, b("v1"), b("state"));
    EXPECT_TRUE(gotState && *gotState && **gotState == state);
    auto gotMessage = room.get(tx, roomBucket, messageKey);
    EXPECT_TRUE(gotMessage && *gotMessage && **gotMessage == message);
    // A missing entry or bucket is success without a value; an entry that exists but will not open
    // is an error.
    auto absent = account.get(tx, b("v1"), b("nothing"));
    EXPECT_TRUE(absent && !*absent);
    auto noBucket = account.get(tx, b("v2"), b("state"));
    EXPECT_TRUE(noBucket && !*noBucket);

    struct Moved {
      const char* name;
      const LocalHistory* history;
      Bytes bucket;
      Bytes key;
    };
    // Each row changes something from the time of sealing: the entry's key, its bucket or the box.
    // The two message rows that keep bucket and key change the box alone, which must be enough to
    // refuse them.
    const Moved moved[] = {
        {"state under another key", &account, b("v1"), b("state2")},
        {"state in another bucket", &room, roomBucket, b("state")},
        {"message under another key", &room, roomBucket, otherKey},
        {"message opened with the account box", &account, roomBucket, messageKey},
        {"message opened with another room", nullptr, roomBucket, messageKey},
        {"garbage", &account, b("v1"), b("broken")},
    };
    const LocalHistory otherRoom = account.forRoom("room-2");
    for (const Moved& m : moved) {
      const LocalHistory& h = m.history ? *m.history : otherRoom;
      auto got = h.get(tx, m.bucket, m.key);
      EXPECT_FALSE(got) << m.name;
      if (!got) {
        EXPECT_TRUE(is(got.error(), errHistoryUnavailable)) << m.name;
      }
    }
    return {};
  }));
  // Closing wipes the key the copies share.
  account.wipe();
  // The room holds the same key object as the account, so wiping one zeroes it for both.
  EXPECT_EQ(Bytes(room.key->view().begin(), room.key->view().end()), Bytes(32, 0));
  EXPECT_FALSE(store->view([](HistoryReadTx&) -> Result<void> { return {}; }));
}

}  // namespace
}  // namespace mervik
