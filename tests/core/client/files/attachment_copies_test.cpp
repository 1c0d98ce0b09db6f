/*
 * Exercises the exchange of attachment copies between devices by running AttachmentCopies over a
 * FileSession whose HTTP traffic goes to a local fake server. The tests feed chat events in as
 * JSON through handle, call evaluateDue by hand or let run do it on a thread, and then compare the
 * requests recorded by the server with the events and answers collected by callbacks. The fixture
 * scripts the server side: which copies can be fetched, which status a HEAD or GET gets, and
 * whether a request is held open. Retry times follow a clock that moves only when a test advances
 * it, so no test sleeps through a waiting period. Server handlers and callbacks may run on other
 * threads, so one mutex guards the collected lists and the hold flags.
 */
#include "core/client/files/attachment_copies.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "core/client/files/attachment_cache.hpp"
#include "core/client/files/file_session.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"
#include "support/platform_fakes.hpp"
#include "util/bytes.hpp"
#include "util/crypto/sha256.hpp"
#include "util/hex.hpp"
#include "util/json.hpp"

namespace mervik {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

// Upper bound for waits on another thread. A passing test goes on as soon as its condition holds,
// so only a failing one spends the ten seconds.
constexpr auto kPatience = 10s;
constexpr const char* kRoom = "room-a";
constexpr const char* kSelf = "member-me";
constexpr const char* kCopiesPrefix = "/chat/files/copies/";

using test::plainProtect;

// Pads to 24 lowercase hex digits, the length AttachmentCopies accepts for file, recipient and
// request ids: hexId(0xa1) is 22 zeros followed by a1.
std::string hexId(unsigned n) {
  char text[32];
  std::snprintf(text, sizeof text, "%024x", n);
  return text;
}

// A document whose content is `size` bytes of a letter (never media, so cached encrypted).
struct Doc {
  File file;
  std::string content;
};

// Content depends only on n modulo 26 and on size, while the id is distinct for each n:
// document(1, 10) is ten times 'b' with an id ending in 01. Tests change Size, ID or SHA256
// afterwards to make the description disagree with the content.
Doc document(unsigned n, std::size_t size, bool digest = true) {
  Doc d;
  d.content = std::string(size, static_cast<char>('a' + n % 26));
  d.file.Kind = std::string(kKindDocument);
  d.file.ID = hexId(n);
  d.file.Name = "файл " + std::to_string(n) + ".bin";
  d.file.Size = static_cast<std::int64_t>(size);
  if (digest) d.file.SHA256 = hexEncode(sha256(asBytes(d.content)));
  return d;
}

// With nullopt the "attachment" member is left out altogether, which is how a message without a
// file looks to handle.
json::object summary(const std::string& messageId, const std::string& author, const std::optional<File>& file) {
  json::object m{{"id", messageId}, {"author", author}, {"text", ""}};
  if (file) m["attachment"] = file->toJson();
  return m;
}

// Carries neither the user nor the room. For a state event those reach handle as separate
// arguments, whereas message and history events name their room inside the JSON.
std::string stateEvent() { return R"({"type":"state"})"; }

std::string messageEvent(const std::string& room, const json::object& message) {
  return serializeJson(json::object{{"type", "message"}, {"room", room}, {"message", message}});
}

std::string historyEvent(const std::string& room, const std::vector<json::object>& messages) {
  json::array list;
  for (const auto& m : messages) list.push_back(m);
  return serializeJson(json::object{{"type", "history"}, {"room", room}, {"messages", std::move(list)}});
}

// One call of the answer callback. The defaulted comparison lets tests check whole vectors of
// answers, so an extra or repeated answer fails as well as a wrong one.
struct Answer {
  std::string type;
  std::string to;
  std::string request;
  friend bool operator==(const Answer&, const Answer&) = default;
};

// The file buffer's "copies/" path as the server brokers it: GET serves what another device
// provided, HEAD answers the scripted availability, PUT takes a device's copy.
class AttachmentCopiesTest : public ::testing::Test {
 protected:
  void SetUp() override { open(true); }
  void TearDown() override {
    // The session ends first, which cuts off transfers still in progress, so destroying copies
    // does not have to wait for an upload the server holds open. The null check covers an open
    // that failed before files was assigned. A test may already have ended the session itself, so
    // end has to accept a second call.
    if (files) files->end();
    copies.reset();
    http.stop();
  }

  // Waits (bounded) until `done` holds for what was reported so far.
  template <typename Pred>
  bool waitUntil(Pred done) {
    // The predicate runs with mu held, so it must read events, answers or the flags directly.
    // Calling statuses, eventsOf or answered from it would lock the same mutex twice on one
    // thread.
    std::unique_lock lock(mu);
    return changed.wait_for(lock, kPatience, done);
  }

  // Can be called again inside a test to switch the availability checks: the old session and
  // exchange are shut down first, in the order TearDown uses. The server keeps running, so its
  // recorded requests carry over and a test has to compare against a count taken after the call.
  void open(bool checks) {
    if (files) files->end();
    copies.reset();
    http.setFallback([this](const test::RecordedRequest& r) { return serve(r); });
    FileSessionOptions options;
    // Sets no minimum gap between progress reports, so that even a small download yields the
    // attachmentTransfer event a test looks for.
    options.progressInterval = 0ms;
    const std::string url = "ws://127.0.0.1:" + std::to_string(http.port()) + "/chat";
    auto opened = FileSession::open(Context::background(), Config{url, "", ""}, "key-1", dir.path() / "attachments",
                                    nullptr, plainProtect, options);
    ASSERT_TRUE(opened) << opened.error().text();
    files = *opened;
    files->setOnEvent([this](const FileEvent& e) {
      std::lock_guard lock(mu);
      events.push_back(e);
      changed.notify_all();
    });
    AttachmentCopiesOptions copyOptions;
    // Due times are measured on this clock, so advance(60s) makes entries due without any real
    // time passing.
    copyOptions.now = [this] { return now.load(); };
    copies = std::make_unique<AttachmentCopies>(
        files,
        [this](std::string_view type, const std::string& to, const std::string& request) {
          std::lock_guard lock(mu);
          answers.push_back({std::string(type), to, request});
          changed.notify_all();
        },
        checks, copyOptions);
    // Opens kRoom as the current chat and tells copies who the user is. Without this, message and
    // history events for kRoom would be ignored, and a message by kSelf could not be recognised as
    // the user's own.
    copies->handle("state", kSelf, kRoom, stateEvent());
  }

  // Called for the server's requests while a test may be waiting on another thread, so it takes mu
  // before reading the scripted state. A test must therefore not hold mu while it waits for a
  // request to be answered.
  test::FakeHttpReply serve(const test::RecordedRequest& r) {
    if (r.path.rfind(kCopiesPrefix, 0) != 0) return test::FakeHttpReply::text(404, "not here");
    const std::string id = r.path.substr(std::string(kCopiesPrefix).size());
    std::unique_lock lock(mu);
    if (r.method == "PUT") {
      if (holdPuts) return test::FakeHttpReply::neverAnswer();
      return test::FakeHttpReply::text(200, "");
    }
    if (r.method == "HEAD") {
      if (holdHead) {
        // Until the test lets it go (bounded): an evaluation caught in the middle.
        headEntered = true;
        changed.notify_all();
        // The wait releases mu, which lets the test thread take it to set headReleased. Clearing
        // holdHead afterwards means a later HEAD is answered at once, so an evaluation that starts
        // over is not held a second time.
        changed.wait_for(lock, kPatience, [&] { return headReleased; });
        holdHead = false;
      }
      return test::FakeHttpReply::text(headStatus.load(), "");
    }
    if (r.method == "GET") {
      // A scripted failure outranks an offered copy, so a test can offer a file and still have its
      // GET fail. With 200, a file that was never offered gets 404.
      if (getStatus != 200) return test::FakeHttpReply::text(getStatus, "no");
      auto it = offered.find(id);
      if (it == offered.end()) return test::FakeHttpReply::text(404, "none available");
      return test::FakeHttpReply::text(200, it->second, "application/octet-stream");
    }
    return test::FakeHttpReply::text(405, "");
  }

  void offer(const Doc& d) {
    std::lock_guard lock(mu);
    offered[d.file.ID] = d.content;
  }

  std::size_t count(const std::string& method, const std::string& id) {
    std::size_t n = 0;
    // Compares the path alone, since the server records the query separately. The whole path has
    // to match, so requests for other ids are not counted.
    for (const auto& r : http.requests()) n += r.method == method && r.path == kCopiesPrefix + id ? 1 : 0;
    return n;
  }

  // The statuses reported for `id`, in order.
  std::vector<std::string> statuses(const std::string& id) {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (e.type == "attachmentCopyStatus" && e.value == id) {
        // Checked in passing, so each test that reads statuses also verifies that the report names
        // the open chat.
        EXPECT_EQ(e.room, kRoom);
        out.push_back(e.status);
      }
    }
    return out;
  }

  std::vector<FileEvent> eventsOf(const std::string& type) {
    std::lock_guard lock(mu);
    std::vector<FileEvent> out;
    for (const auto& e : events) {
      if (e.type == type) out.push_back(e);
    }
    return out;
  }

  std::vector<Answer> answered() {
    std::lock_guard lock(mu);
    return answers;
  }

  bool cached(const std::string& id) {
    // The cache keeps a file in plain or in encrypted form depending on its kind, so both are
    // asked.
    return files->cache().hasPlainAttachment(id) || files->cache().hasEncryptedAttachment(id);
  }

  // The load and the store are two separate steps, so only one thread at a time may advance the
  // clock. Readers on other threads see either the old or the new time.
  void advance(std::chrono::seconds by) { now.store(now.load() + by); }

  // Another device's request for `file`, with member names written as `names` gives them.
  std::string wanted(const std::string& to, const std::string& request, const File& file, bool checkOnly,
                     const std::vector<std::string>& names = {"To", "Request", "Attachment", "CheckOnly"}) {
    // names must hold four entries in the order recipient, request, attachment, check-only flag,
    // because they are indexed without a check. Passing other spellings tests how the member names
    // are matched.
    return serializeJson(json::object{{"type", "attachmentCopyWanted"},
                                      {names[0], to},
                                      {names[1], request},
                                      {names[2], file.toJson()},
                                      {names[3], checkOnly}});
  }

  // Declared first and so destroyed last: the folder outlives the session and the exchange that
  // keep files in it.
  test::TempDir dir;
  std::shared_ptr<FileSession> files;
  std::unique_ptr<AttachmentCopies> copies;
  std::atomic<std::chrono::steady_clock::time_point> now{std::chrono::steady_clock::time_point(1000h)};
  // Guards events, answers, offered and the hold and head flags below. headStatus and getStatus
  // are atomic instead, because tests set them without taking the lock.
  std::mutex mu;
  std::vector<FileEvent> events;
  std::vector<Answer> answers;
  std::map<std::string, std::string> offered;
  std::atomic<int> headStatus{200};
  std::atomic<int> getStatus{200};
  bool holdPuts = false;
  bool holdHead = false;
  bool headEntered = false;
  bool headReleased = false;
  std::condition_variable changed;
  test::FakeHttpServer http;  // last: its thread ends before what its handler uses
};

TEST_F(AttachmentCopiesTest, FollowsOnlyTheChatOpenOnThisConnection) {
  const Doc a = document(1, 10), b = document(2, 10), c = document(3, 10);
  // handle returns false for an event it merely observes, in contrast to attachmentCopyWanted,
  // where true means the event was consumed.
  EXPECT_FALSE(copies->handle("history", "", "", historyEvent(kRoom, {summary("m1", "x", a.file), summary("m2", "x", b.file),
                                                                     summary("m3", "x", std::nullopt)})));
  EXPECT_EQ(copies->entryCount(), 2u) << "a message without a file has no entry";
  // Another room's events are ignored, and so are events without a room.
  copies->handle("message", "", "", messageEvent("room-b", summary("m4", "x", c.file)));
  copies->handle("message", "", "", messageEvent("", summary("m5", "x", c.file)));
  EXPECT_EQ(copies->entryCount(), 2u);
  copies->handle("message", "", "", messageEvent(kRoom, summary("m6", "x", c.file)));
  EXPECT_EQ(copies->entryCount(), 3u);

  copies->handle("messageDeleted", "", "",
                 serializeJson(json::object{{"type", "messageDeleted"}, {"room", kRoom}, {"messageId", "m1"}}));
  EXPECT_FALSE(copies->statusOf("m1"));
  EXPECT_EQ(copies->entryCount(), 2u);

  // The same chat again keeps what is known; another chat forgets it all.
  copies->handle("state", kSelf, kRoom, stateEvent());
  EXPECT_EQ(copies->entryCount(), 2u);
  copies->handle("state", kSelf, "room-b", stateEvent());
  EXPECT_EQ(copies->entryCount(), 0u);
  copies->handle("message", "", "", messageEvent(kRoom, summary("m7", "x", c.file)));
  EXPECT_EQ(copies->entryCount(), 0u) << "the old chat's events no longer count";

  // A new history page replaces what the previous one registered.
  copies->handle("history", "", "", historyEvent("room-b", {summary("m8", "x", a.file)}));
  copies->handle("history", "", "", historyEvent("room-b", {summary("m9", "x", b.file)}));
  EXPECT_FALSE(copies->statusOf("m8"));
  EXPECT_TRUE(copies->statusOf("m9"));
}

// The limit is inclusive and is judged by the declared Size: the content stays at ten bytes, yet
// kMaxBufferFileSize + 1 gets no entry while kMaxBufferFileSize does. One unusable file must not
// stop the rest of the page from being registered.
TEST_F(AttachmentCopiesTest, FilesItCannotMoveGetNoEntry) {
  Doc bad = document(1, 10);
  std::vector<json::object> messages;
  bad.file.ID = "not-an-id";
  messages.push_back(summary("m1", "x", bad.file));
  Doc big = document(2, 10);
  big.file.Size = kMaxBufferFileSize + 1;
  messages.push_back(summary("m2", "x", big.file));
  Doc largest = document(3, 10);
  largest.file.Size = kMaxBufferFileSize;
  messages.push_back(summary("m3", "x", largest.file));
  copies->handle("history", "", "", historyEvent(kRoom, messages));
  EXPECT_FALSE(copies->statusOf("m1"));
  EXPECT_FALSE(copies->statusOf("m2"));
  EXPECT_TRUE(copies->statusOf("m3"));
}

TEST_F(AttachmentCopiesTest, TheHundredAndFirstMessageEvictsTheOldest) {
  std::vector<json::object> page;
  for (unsigned i = 0; i < 100; ++i) page.push_back(summary("m" + std::to_string(i), "x", document(i, 5).file));
  // The message a page was opened at, older than the page, has an entry but no place in the history.
  auto event = parseJson(historyEvent(kRoom, page)).value().as_object();
  event["olderMessage"] = summary("old", "x", document(200, 5).file);
  copies->handle("history", "", "", serializeJson(event));
  // One hundred page messages plus the older one. The next message brings a new entry and pushes
  // out m0, the first of the page, so the total stays at 101. The older message is not counted
  // among the hundred and therefore survives.
  EXPECT_EQ(copies->entryCount(), 101u);
  copies->handle("message", "", "", messageEvent(kRoom, summary("m100", "x", document(100, 5).file)));
  EXPECT_EQ(copies->entryCount(), 101u);
  EXPECT_FALSE(copies->statusOf("m0"));
  EXPECT_TRUE(copies->statusOf("m1"));
  EXPECT_TRUE(copies->statusOf("m100"));
  EXPECT_TRUE(copies->statusOf("old"));
}

// The threshold is inclusive: a file of exactly kAutomaticCopyBytes is fetched unasked, and one
// byte more leads only to a HEAD and the status "available". resume then lifts the size rule for
// that file and makes it due at once.
TEST_F(AttachmentCopiesTest, SmallFilesAreRestoredAndLargerOnesWaitForTheUser) {
  const Doc small = document(1, kAutomaticCopyBytes);
  const Doc large = document(2, kAutomaticCopyBytes + 1);
  offer(small);
  offer(large);
  copies->handle("history", "", "", historyEvent(kRoom, {summary("m1", "x", small.file), summary("m2", "x", large.file)}));
  copies->evaluateDue();

  EXPECT_EQ(statuses(small.file.ID), std::vector<std::string>{"local"});
  EXPECT_TRUE(cached(small.file.ID));
  ASSERT_EQ(count("GET", small.file.ID), 1u);
  for (const auto& r : http.requests()) {
    if (r.method == "GET") {
      EXPECT_EQ(r.query, std::string("room=") + kRoom);
    }
  }
  auto updated = eventsOf("attachmentUpdated");
  ASSERT_EQ(updated.size(), 1u);
  EXPECT_EQ(updated[0].value, small.file.ID);
  EXPECT_FALSE(eventsOf("attachmentTransfer").empty()) << "a restore shows progress as any download";

  EXPECT_EQ(statuses(large.file.ID), std::vector<std::string>{"available"});
  EXPECT_EQ(count("GET", large.file.ID), 0u);
  EXPECT_EQ(count("HEAD", large.file.ID), 1u);
  EXPECT_FALSE(cached(large.file.ID));

  // Asked for, it is fetched at once, without waiting for its retry time.
  copies->resume(large.file.ID);
  copies->evaluateDue();
  EXPECT_EQ(statuses(large.file.ID), (std::vector<std::string>{"available", "local"}));
  EXPECT_TRUE(cached(large.file.ID));
  EXPECT_TRUE(eventsOf("attachmentError").empty());
}

TEST_F(AttachmentCopiesTest, AFileAlreadyHereIsLocalWithoutAnyRequest) {
  const Doc d = document(1, 300);
  ASSERT_TRUE(files->cache().cacheFile(asBytes(d.content), d.file));
  copies->handle("message", "", "", messageEvent(kRoom, summary("m1", "x", d.file)));
  copies->evaluateDue();
  EXPECT_EQ(statuses(d.file.ID), std::vector<std::string>{"local"});
  EXPECT_EQ(http.requestCount(), 0u);
  // Not due again before its retry time; the status stays and is not reported twice.
  copies->evaluateDue();
  // AVanishedCopyIsCheckedAgain relies on the same step to make a local entry due again, so this
  // last evaluation tests that an unchanged status is not reported a second time.
  advance(60s);
  copies->evaluateDue();
  EXPECT_EQ(statuses(d.file.ID), std::vector<std::string>{"local"});
}

// Only a live message whose author equals the user given with the state event is delayed. The
// boundary is exact: nothing is requested at 59 seconds, and the GET goes out at 60.
TEST_F(AttachmentCopiesTest, TheUsersOwnNewMessageWaitsAMinute) {
  const Doc mine = document(1, 10), theirs = document(2, 10);
  offer(mine);
  offer(theirs);
  copies->handle("message", "", "", messageEvent(kRoom, summary("m1", kSelf, mine.file)));
  copies->handle("message", "", "", messageEvent(kRoom, summary("m2", "member-other", theirs.file)));
  copies->evaluateDue();
  EXPECT_EQ(count("GET", theirs.file.ID), 1u);
  EXPECT_EQ(count("GET", mine.file.ID), 0u);
  advance(59s);
  copies->evaluateDue();
  EXPECT_EQ(count("GET", mine.file.ID), 0u);
  advance(1s);
  copies->evaluateDue();
  EXPECT_EQ(count("GET", mine.file.ID), 1u);
  EXPECT_EQ(statuses(mine.file.ID), std::vector<std::string>{"local"});
}

// The delay belongs to live message events. The same author in a history page is treated like
// anyone else, so the file is restored with the clock standing still.
TEST_F(AttachmentCopiesTest, OwnMessagesInAHistoryPageAreDueAtOnce) {
  const Doc mine = document(1, 10);
  offer(mine);
  copies->handle("history", "", "", historyEvent(kRoom, {summary("m1", kSelf, mine.file)}));
  copies->evaluateDue();
  EXPECT_EQ(statuses(mine.file.ID), std::vector<std::string>{"local"});
}

// A 404 is an ordinary answer and becomes "unavailable" without an error, even when the user
// asked. A 500 says nothing about the copy, so the previous status, here empty, is kept, and the
// error is reported only for a manual request.
TEST_F(AttachmentCopiesTest, RestoreFailuresGiveTheirStatuses) {
  struct Case {
    int getStatus;
    bool manual;
    std::string status;  // after one evaluation of a file never seen before
    std::string error;   // "attachmentError" reported ("" = none)
  };
  const std::vector<Case> cases = {
      {404, false, "unavailable", ""},
      {404, true, "unavailable", ""},
      {500, false, "", ""},
      {500, true, "", "Ошибка файлового буфера (HTTP 500)"},
  };
  unsigned n = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.getStatus) + (c.manual ? " asked" : " automatic"));
    getStatus = c.getStatus;
    const Doc d = document(n++, 10);
    // The copy is on offer in each case, so the outcome comes from getStatus alone, which serve
    // looks at first.
    offer(d);
    {
      std::lock_guard lock(mu);
      events.clear();
    }
    EXPECT_EQ(copies->updateCopy(kRoom, c.manual, "", d.file), c.status);
    EXPECT_FALSE(cached(d.file.ID));
    auto errors = eventsOf("attachmentError");
    if (c.error.empty()) {
      EXPECT_TRUE(errors.empty());
    } else {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0].value, c.error);
    }
  }
}

TEST_F(AttachmentCopiesTest, AnAlteredCopyIsRefusedAndNothingIsCached) {
  Doc d = document(1, 10);
  offer(d);
  // The digest is replaced after the copy was offered, and the size still matches at ten bytes, so
  // the digest is the only thing that can give the copy away.
  d.file.SHA256 = hexEncode(sha256(asBytes("something else")));
  auto restored = copies->restore(kRoom, d.file);
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().text(), "Получена повреждённая копия вложения");
  EXPECT_FALSE(cached(d.file.ID));
  EXPECT_TRUE(eventsOf("attachmentUpdated").empty());
}

TEST_F(AttachmentCopiesTest, APausedDownloadIsOnlyChecked) {
  const Doc d = document(1, 10);
  offer(d);
  // A running download of the file: cancelling it pauses the file.
  auto transfer = files->transfers().start("", d.file);
  ASSERT_TRUE(transfer);
  EXPECT_EQ(copies->updateCopy(kRoom, false, "available", d.file), "available") << "kept while it moves";
  ASSERT_TRUE(files->transfers().cancel(d.file.ID));
  // Ends the running transfer but leaves the pause behind. The calls that follow therefore see a
  // paused file, not a moving one whose previous status would be kept.
  files->transfers().finish(*transfer);
  EXPECT_EQ(copies->updateCopy(kRoom, false, "available", d.file), "paused");
  EXPECT_EQ(count("GET", d.file.ID), 0u);
  // Asked for while still paused, the restore itself is refused as cancelled.
  EXPECT_EQ(copies->updateCopy(kRoom, true, "paused", d.file), "paused");
  EXPECT_EQ(count("GET", d.file.ID), 0u);
  EXPECT_TRUE(eventsOf("attachmentError").empty());
}

TEST_F(AttachmentCopiesTest, AvailabilityChecksFollowTheServersAnswer) {
  struct Case {
    int head;
    bool paused;
    std::string before;
    std::string after;
  };
  // A 404 gives "unavailable", while a 500 leaves the status as it was. A 200 gives "available",
  // or "paused" for a paused file. A 202 is weaker than a 200: it turns "checking" into
  // "available" but does not lift "unavailable".
  const std::vector<Case> cases = {
      {404, false, "available", "unavailable"}, {500, false, "checking", "checking"},
      {200, false, "unavailable", "available"}, {200, true, "", "paused"},
      {202, false, "unavailable", "unavailable"}, {202, false, "checking", "available"},
      {202, true, "", "paused"},
  };
  for (const auto& c : cases) {
    headStatus = c.head;
    EXPECT_EQ(copies->checkCopy(kRoom, hexId(7), c.paused, c.before), c.after)
        << "HEAD " << c.head << " from \"" << c.before << "\"";
  }
  for (const auto& r : http.requests()) EXPECT_EQ(r.query, std::string("room=") + kRoom);

  // Without checks the server is not asked.
  open(false);
  const std::size_t before = http.requestCount();
  // With checks off, the answer comes from the arguments alone: "unavailable" is kept, an empty
  // status becomes "available", and a paused file is "paused" whatever came before.
  EXPECT_EQ(copies->checkCopy(kRoom, hexId(7), false, "unavailable"), "unavailable");
  EXPECT_EQ(copies->checkCopy(kRoom, hexId(7), false, ""), "available");
  EXPECT_EQ(copies->checkCopy(kRoom, hexId(7), true, "checking"), "paused");
  EXPECT_EQ(http.requestCount(), before);
}

TEST_F(AttachmentCopiesTest, ACheckOnlyRequestLooksForAnyFormOfTheCopy) {
  const Doc encrypted = document(1, 500);
  ASSERT_TRUE(files->cache().cacheFile(asBytes(encrypted.content), encrypted.file));
  ASSERT_TRUE(files->cache().hasEncryptedAttachment(encrypted.file.ID));
  const std::string to = hexId(0xa1), request = hexId(0xb1);

  Doc otherSize = encrypted;
  // The id and digest still match the cached copy, but 501 declared bytes against 500 stored ones
  // are enough for the request to be declined.
  otherSize.file.Size += 1;
  const Doc missing = document(2, 500);
  struct Case {
    File file;
    std::vector<std::string> names;
    std::string answer;
  };
  const std::vector<std::string> exact = {"To", "Request", "Attachment", "CheckOnly"};
  const std::vector<Case> cases = {
      {encrypted.file, exact, "attachmentCopyAvailable"},
      {encrypted.file, {"to", "request", "attachment", "checkOnly"}, "attachmentCopyAvailable"},
      {otherSize.file, exact, "declineAttachmentCopy"},
      {missing.file, exact, "declineAttachmentCopy"},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(mu);
      answers.clear();
    }
    EXPECT_TRUE(copies->handle("attachmentCopyWanted", "", "", wanted(to, request, c.file, true, c.names)));
    // Read straight after handle without waiting, because a check-only request is answered before
    // handle returns. The recipient and request ids must come back unchanged.
    EXPECT_EQ(answered(), (std::vector<Answer>{{c.answer, to, request}})) << c.file.ID << " " << c.names[0];
  }
  EXPECT_EQ(http.requestCount(), 0u) << "a check moves no bytes";
}

// Each request breaks one rule: an id that is too short, one of the right length ending in a
// non-hex 'g', a bad file id, a number where a string belongs, and missing members. handle still
// returns true so that nobody else processes the event, and no decline is sent.
TEST_F(AttachmentCopiesTest, MalformedRequestsAreConsumedAndIgnored) {
  const Doc d = document(1, 10);
  Doc bad = d;
  bad.file.ID = "xyz";
  const std::vector<std::string> requests = {
      wanted("short", hexId(2), d.file, true),
      wanted(hexId(1), "0123456789abcdef0123456g", d.file, true),
      wanted(hexId(1), hexId(2), bad.file, true),
      R"({"type":"attachmentCopyWanted","To":1})",
      R"({"type":"attachmentCopyWanted"})",
  };
  for (const auto& r : requests) EXPECT_TRUE(copies->handle("attachmentCopyWanted", "", "", r)) << r;
  EXPECT_TRUE(answered().empty());
}

TEST_F(AttachmentCopiesTest, ASharedCopyIsUploadedForTheRequest) {
  const Doc d = document(1, 700);
  ASSERT_TRUE(files->cache().cacheFile(asBytes(d.content), d.file));
  const std::string to = hexId(0xa1), request = hexId(0xb1);
  EXPECT_TRUE(copies->share(to, request, d.file));
  auto requests = http.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "PUT");
  // The path names the request, not the file, and the query names the recipient. The body is the
  // plain content although the cache holds the document encrypted, so sharing decrypts it first.
  EXPECT_EQ(requests[0].path, kCopiesPrefix + request);
  EXPECT_EQ(requests[0].query, "to=" + to);
  EXPECT_EQ(requests[0].body, d.content);
  EXPECT_EQ(requests[0].headers.get("X-Mervik-Transfer").value_or(""), "key-1");

  // A copy that no longer matches the file, or none at all, is not sent.
  Doc altered = d;
  altered.file.SHA256 = hexEncode(sha256(asBytes("other")));
  // The file is still cached under this id, but its content does not match the digest now asked
  // for. share returns false before any PUT, which is why the request count stays at one.
  EXPECT_FALSE(copies->share(to, request, altered.file));
  EXPECT_FALSE(copies->share(to, request, document(2, 700).file));
  EXPECT_EQ(http.requestCount(), 1u);
}

TEST_F(AttachmentCopiesTest, AFailedShareIsDeclined) {
  const Doc missing = document(1, 10);
  const std::string to = hexId(0xa1), request = hexId(0xb1);
  EXPECT_TRUE(copies->handle("attachmentCopyWanted", "", "", wanted(to, request, missing.file, false)));
  // The share runs on its own thread; its answer comes when it gives up.
  EXPECT_TRUE(waitUntil([&] { return !answers.empty(); }));
  EXPECT_EQ(answered(), (std::vector<Answer>{{"declineAttachmentCopy", to, request}}));
}

TEST_F(AttachmentCopiesTest, AThirdShareAtOnceIsDeclinedAtOnce) {
  const Doc d = document(1, 2000);
  ASSERT_TRUE(files->cache().cacheFile(asBytes(d.content), d.file));
  {
    std::lock_guard lock(mu);
    holdPuts = true;
  }
  const std::string to = hexId(0xa1);
  copies->handle("attachmentCopyWanted", "", "", wanted(to, hexId(0xb1), d.file, false));
  copies->handle("attachmentCopyWanted", "", "", wanted(to, hexId(0xb2), d.file, false));
  // Both uploads must have reached the server before the third request is made. Otherwise the two
  // share slots might not yet be taken up by running transfers.
  ASSERT_TRUE(http.waitForRequests(2, kPatience)) << "both shares are uploading";
  copies->handle("attachmentCopyWanted", "", "", wanted(to, hexId(0xb3), d.file, false));
  EXPECT_EQ(answered(), (std::vector<Answer>{{"declineAttachmentCopy", to, hexId(0xb3)}}));

  // The session's end cuts the two uploads off; each is then declined too.
  files->end();
  // Destroying copies waits for the share threads, so their declines are already in answers when
  // it is read. Reading before this could miss one of them.
  copies.reset();
  auto all = answered();
  ASSERT_EQ(all.size(), 3u);
  std::vector<std::string> declined;
  for (const auto& a : all) {
    EXPECT_EQ(a.type, "declineAttachmentCopy");
    declined.push_back(a.request);
  }
  // The two interrupted shares end on separate threads and may be declined in either order, so the
  // request ids are sorted before they are compared.
  std::sort(declined.begin(), declined.end());
  EXPECT_EQ(declined, (std::vector<std::string>{hexId(0xb1), hexId(0xb2), hexId(0xb3)}));
}

TEST_F(AttachmentCopiesTest, ClearingTheLocalCopiesEvaluatesEveryFileAgain) {
  const Doc d = document(1, 50);
  ASSERT_TRUE(files->cache().cacheFile(asBytes(d.content), d.file));
  offer(d);
  copies->handle("message", "", "", messageEvent(kRoom, summary("m1", "x", d.file)));
  copies->evaluateDue();
  EXPECT_EQ(statuses(d.file.ID), std::vector<std::string>{"local"});

  // What clearing does to the folder, then to the exchange.
  std::filesystem::remove(files->cache().encryptedPath(d.file.ID));
  copies->resetLocalCopies();
  // The entry stays but its status is back to empty, as for a file never evaluated. That is why
  // "local" is reported again below, this time after a GET instead of a cache hit.
  EXPECT_EQ(copies->statusOf("m1"), std::optional<std::string>(""));
  copies->evaluateDue();
  EXPECT_EQ(statuses(d.file.ID), (std::vector<std::string>{"local", "local"}));
  EXPECT_EQ(count("GET", d.file.ID), 1u) << "restored from another device";
  EXPECT_TRUE(cached(d.file.ID));
}

TEST_F(AttachmentCopiesTest, AResultForAnEntryResetMeanwhileIsDiscarded) {
  // One byte above the automatic limit, so the evaluation sends a HEAD, the request the server can
  // hold, and does not start a restore.
  const Doc d = document(1, kAutomaticCopyBytes + 1);
  copies->handle("message", "", "", messageEvent(kRoom, summary("m1", "x", d.file)));
  {
    std::lock_guard lock(mu);
    holdHead = true;
  }
  std::thread worker([this] { copies->evaluateDue(); });
  ASSERT_TRUE(waitUntil([&] { return headEntered; }));
  // Resets the entry while its HEAD is still unanswered. The same evaluateDue call then finds the
  // fresh entry due and asks again, which makes two HEAD requests but only one reported status.
  copies->resetLocalCopies();
  {
    std::lock_guard lock(mu);
    headReleased = true;
    changed.notify_all();
  }
  worker.join();
  // The first answer belonged to the old entry; the fresh one was evaluated on its own.
  EXPECT_EQ(count("HEAD", d.file.ID), 2u);
  EXPECT_EQ(statuses(d.file.ID), std::vector<std::string>{"available"});
}

TEST_F(AttachmentCopiesTest, AVanishedCopyIsCheckedAgain) {
  // Too large to be restored unasked, so once the cached file is gone the entry falls back to
  // "checking" and a HEAD instead of fetching the copy again.
  const Doc d = document(1, kAutomaticCopyBytes + 10);
  ASSERT_TRUE(files->cache().cacheFile(asBytes(d.content), d.file));
  copies->handle("message", "", "", messageEvent(kRoom, summary("m1", "x", d.file)));
  copies->evaluateDue();
  std::filesystem::remove(files->cache().encryptedPath(d.file.ID));
  headStatus = 500;  // the check fails: the status stays what it became
  advance(60s);
  copies->evaluateDue();
  EXPECT_EQ(statuses(d.file.ID), (std::vector<std::string>{"local", "checking"}));
}

TEST_F(AttachmentCopiesTest, TheWorkerWakesForNewFilesAndEndsWithTheSession) {
  const Doc d = document(1, 10);
  offer(d);
  // run blocks until the session ends, so files->end() has to come before join, which would
  // otherwise never return.
  std::thread worker([this] { copies->run(); });
  copies->handle("message", "", "", messageEvent(kRoom, summary("m1", "x", d.file)));
  EXPECT_TRUE(waitUntil([&] {
    return std::any_of(events.begin(), events.end(), [](const FileEvent& e) { return e.type == "attachmentCopyStatus"; });
  }));
  EXPECT_EQ(statuses(d.file.ID), std::vector<std::string>{"local"});
  files->end();
  worker.join();
}

}  // namespace
}  // namespace mervik
