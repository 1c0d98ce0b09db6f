// The page's storage kept by the backend: one file shared by every store of the user, changes
// reported in order with their source, other processes' writes noticed, corrupt files left alone
// until a write, atomic replacement, and the bound methods the page calls.

#include "shell/page_storage.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/serialize.hpp>
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "shell/bridge_client.hpp"
#include "shell/bridge_server.hpp"
#include "shell/browser_shell.hpp"
#include "support/platform_fakes.hpp"
#include "support/temp_dir.hpp"
#include "util/atomic_file.hpp"
#include "util/json.hpp"

namespace mervik::shell {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// Collects the changes a store reports; waits for a given count within a bound.
class ChangeLog {
 public:
  // The callback captures this log, so the log has to outlive the store it is given to; the tests
  // declare it first for that reason. The lock lets a store report from another thread while the
  // test waits.
  PageStorage::Listener listener() {
    return [this](const PageStorageChange& change) {
      std::lock_guard lock(mu_);
      changes_.push_back(describe(change));
      cv_.notify_all();
    };
  }

  // "key=value@source" or "key removed@source".
  static std::string describe(const PageStorageChange& c) {
    // Only a missing value counts as a removal, so a stored JSON null would read "k=null@w1" and
    // not "k removed@w1". An empty source leaves a bare "@" at the end.
    return c.key + (c.value ? "=" + serializeJson(*c.value) : " removed") + "@" + c.source;
  }

  // The changes so far, once `done` holds for them or 5 s passed.
  std::vector<std::string> waitUntil(const std::function<bool(const std::vector<std::string>&)>& done) {
    // The predicate runs with the lock held, so it must not call back into the log. The result is
    // a copy and the log keeps its entries; after a timeout it may be incomplete or empty, which
    // the caller has to check.
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 5s, [&] { return done(changes_); });
    return changes_;
  }

  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    // Emptying the log here means the next comparison covers just what was reported after this
    // call.
    return std::exchange(changes_, {});
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> changes_;
};

// With a zero interval the tests decide when a store looks at the file, through a read, a write or
// refresh(), which keeps the reported order repeatable. The short lock limit keeps the test of a
// held lock quick.
PageStorageOptions manual() {
  PageStorageOptions o;
  o.pollInterval = 0ms;
  o.lockTimeout = 300ms;
  return o;
}

// A null log gives the store an empty listener. A failed open is recorded as a test failure and
// comes back as nullptr, so callers still have to assert on the pointer before using it.
std::unique_ptr<PageStorage> openStore(const std::filesystem::path& file, ChangeLog* log,
                                       PageStorageOptions options = manual()) {
  auto s = PageStorage::open(file, log ? log->listener() : PageStorage::Listener(), options);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().text());
  return s ? std::move(*s) : nullptr;
}

// A read error becomes text in angle brackets, so a comparison fails with the reason visible.
// Files over 1 MiB are beyond the limit passed here, so this helper suits small stores only.
std::string fileText(const std::filesystem::path& file) {
  auto bytes = readFileLimited(file, 1 << 20);
  return bytes ? std::string(asText(*bytes)) : "<" + bytes.error().text() + ">";
}

// Comparing parsed values ignores key order and number spelling, so 1.5 and 1.5E0 are equal. Bad
// JSON fails the test but yields null, so the caller can go on.
json::value parsed(std::string_view text) {
  auto v = parseJson(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::value();
}

TEST(PageStorage, WritesAreReportedInOrderAndKeptInTheFile) {
  struct Step {
    const char* op;  // "set" or "remove"
    const char* key;
    const char* value;
    // An empty list is an expectation too: the step must report nothing.
    std::vector<std::string> reported;
    const char* file;
  };
  // The rows run against one store, so each expected file includes the effect of the rows before
  // it. Events are compared as text, which is why they spell 1.5 as 1.5E0, the way Boost.JSON
  // writes doubles.
  const Step steps[] = {
      {"set", "mervik.streamerMode", "true", {"mervik.streamerMode=true@w1"}, R"({"mervik.streamerMode":true})"},
      {"set", "mervik.roomOrder.a", "[\"r2\",\"r1\"]", {R"(mervik.roomOrder.a=["r2","r1"]@w1)"},
       R"({"mervik.streamerMode":true,"mervik.roomOrder.a":["r2","r1"]})"},
      // The same value again changes nothing, so nothing is reported.
      {"set", "mervik.streamerMode", "true", {}, R"({"mervik.streamerMode":true,"mervik.roomOrder.a":["r2","r1"]})"},
      {"set", "mervik.streamerMode", "false", {"mervik.streamerMode=false@w1"},
       R"({"mervik.streamerMode":false,"mervik.roomOrder.a":["r2","r1"]})"},
      {"set", "mervik.mix.a", R"({"k":{"n":1.5,"s":"é"}})", {R"(mervik.mix.a={"k":{"n":1.5E0,"s":"é"}}@w1)"},
       R"({"mervik.streamerMode":false,"mervik.roomOrder.a":["r2","r1"],"mervik.mix.a":{"k":{"n":1.5E0,"s":"é"}}})"},
      {"remove", "mervik.roomOrder.a", nullptr, {"mervik.roomOrder.a removed@w1"},
       R"({"mervik.streamerMode":false,"mervik.mix.a":{"k":{"n":1.5E0,"s":"é"}}})"},
      {"remove", "absent", nullptr, {}, R"({"mervik.streamerMode":false,"mervik.mix.a":{"k":{"n":1.5E0,"s":"é"}}})"},
  };
  test::TempDir dir;
  // The "Mervik" folder does not exist yet, so the store has to create it.
  const auto file = dir.path() / "Mervik" / "page-storage.json";
  ChangeLog log;
  auto store = openStore(file, &log);
  ASSERT_TRUE(store);
  // A file that does not exist yet is an empty store, not an error.
  EXPECT_TRUE(store->all().empty());
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(step.op) + " " + step.key);
    // The value is parsed only for "set"; the "remove" rows carry a null pointer there, which must
    // not be turned into a string_view.
    Result<void> done = std::string_view(step.op) == "set" ? store->set(step.key, parsed(step.value), "w1")
                                                           : store->remove(step.key, "w1");
    ASSERT_TRUE(done.has_value()) << done.error().text();
    EXPECT_EQ(log.take(), step.reported);
    // File and memory are checked after every step, so a write that reaches only one of them is
    // caught at the step that caused it.
    EXPECT_EQ(parsed(fileText(file)), parsed(step.file));
    EXPECT_EQ(json::value(store->all()), parsed(step.file));
  }
  EXPECT_EQ(store->get("mervik.streamerMode"), json::value(false));
  // A missing key gives nullopt, which stays distinct from a key whose stored value is JSON null.
  EXPECT_EQ(store->get("absent"), std::nullopt);
}

TEST(PageStorage, TwoStoresOnOneFileSeeEachOthersChanges) {
  test::TempDir dir;
  const auto file = dir.path() / "page-storage.json";
  // One log per store shows which of them reported a change and under which source.
  ChangeLog logA, logB;
  auto a = openStore(file, &logA);
  auto b = openStore(file, &logB);
  ASSERT_TRUE(a && b);

  ASSERT_TRUE(a->set("mervik.notificationPrivacy", json::value("hideMessage"), "pageA").has_value());
  // A read sees the other store's write at once.
  EXPECT_EQ(b->get("mervik.notificationPrivacy"), json::value("hideMessage"));
  // The file holds keys and values but no source, so a change that b finds there is reported with
  // an empty one.
  EXPECT_EQ(logB.take(), std::vector<std::string>{R"(mervik.notificationPrivacy="hideMessage"@)"});

  // A write starts from the newest file, so neither store loses the other's keys.
  ASSERT_TRUE(b->set("mervik.directChatPins.x", parsed(R"(["d1"])"), "pageB").has_value());
  // Before adding its own key, a takes in b's pins from the file. That is why its log below shows
  // the pins, with an empty source, between its two own writes.
  ASSERT_TRUE(a->set("mervik.streamerMode", json::value(true), "pageA").has_value());
  // Polling is off, so b is told to look at the file and report a's last write before the logs are
  // compared.
  b->refresh();
  const json::value expected =
      parsed(R"({"mervik.notificationPrivacy":"hideMessage","mervik.directChatPins.x":["d1"],"mervik.streamerMode":true})");
  EXPECT_EQ(json::value(a->all()), expected);
  EXPECT_EQ(json::value(b->all()), expected);
  EXPECT_EQ(logA.take(), (std::vector<std::string>{R"(mervik.notificationPrivacy="hideMessage"@pageA)",
                                                   R"(mervik.directChatPins.x=["d1"]@)",
                                                   "mervik.streamerMode=true@pageA"}));
  // The first change is absent here because logB was emptied by the earlier take().
  EXPECT_EQ(logB.take(), (std::vector<std::string>{R"(mervik.directChatPins.x=["d1"]@pageB)",
                                                   "mervik.streamerMode=true@"}));

  ASSERT_TRUE(b->remove("mervik.streamerMode", "pageB").has_value());
  a->refresh();
  // Removals found in the file are reported as well, again without the name of the writer.
  EXPECT_EQ(logA.take(), std::vector<std::string>{"mervik.streamerMode removed@"});
  // Nothing changed since: refreshing again reports nothing.
  a->refresh();
  EXPECT_TRUE(logA.take().empty());
}

TEST(PageStorage, TheWatcherReportsAnotherStoresWriteWithoutBeingAsked) {
  test::TempDir dir;
  const auto file = dir.path() / "page-storage.json";
  PageStorageOptions watching = manual();
  // This store polls while b below does not, so whatever reaches the log was noticed by polling:
  // the test never reads from a or refreshes it.
  watching.pollInterval = 10ms;
  ChangeLog watched;
  auto a = openStore(file, &watched, watching);
  auto b = openStore(file, nullptr);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(b->set("mervik.streamerMode", json::value(true), "other").has_value());
  ASSERT_TRUE(b->set("mervik.streamerMode", json::value(false), "other").has_value());
  // The watcher may see the first write or only the last; it always ends at the last.
  auto seen = watched.waitUntil([](const auto& c) { return !c.empty() && c.back() == "mervik.streamerMode=false@"; });
  // waitUntil() also returns after its timeout, possibly with nothing, and back() on an empty
  // vector is undefined, so this has to stop the test first.
  ASSERT_FALSE(seen.empty()) << "the watcher reported nothing within 5 s";
  EXPECT_EQ(seen.back(), "mervik.streamerMode=false@");
  // Two writes can give at most two reports; a third would mean that an unchanged file was
  // reported again.
  EXPECT_LE(seen.size(), 2u);
}

TEST(PageStorage, UnreadableFileGivesAnEmptyStoreAndIsKeptUntilAWrite) {
  // The cases cover broken, empty and cut-off text and bytes that are not UTF-8, but also valid
  // JSON whose top level is not an object: an array or a string cannot hold keys either.
  const std::string cases[] = {"{not json", "[1,2,3]", "\"text\"", "", "{\"a\":1", std::string("\xff\xfe{}", 4)};
  for (const auto& content : cases) {
    SCOPED_TRACE("content: " + content);
    test::TempDir dir;
    auto file = dir.write("page-storage.json", asBytes(content));
    ASSERT_TRUE(file.has_value());
    ChangeLog log;
    auto store = openStore(*file, &log);
    // Bad content does not make open() fail; the page gets a working store that happens to be
    // empty.
    ASSERT_TRUE(store);
    EXPECT_TRUE(store->all().empty());
    EXPECT_EQ(store->get("a"), std::nullopt);
    store->refresh();
    EXPECT_EQ(fileText(*file), content) << "reading must not rewrite the file";
    EXPECT_TRUE(log.take().empty());

    // The first write starts from the empty store, so the old content is replaced by an object
    // with just this key.
    ASSERT_TRUE(store->set("a", json::value(2), "w").has_value());
    EXPECT_EQ(parsed(fileText(*file)), parsed(R"({"a":2})"));
    EXPECT_EQ(log.take(), std::vector<std::string>{"a=2@w"});
  }
}

TEST(PageStorage, RefusedWritesLeaveTheFileAsItWas) {
  struct Case {
    std::string name;
    std::string key;
    std::size_t valueBytes;
    std::string source;
    const char* error;
  };
  // Each row breaks one bound and names the exact error, so a refusal for a different reason fails
  // the test.
  const Case cases[] = {
      {"empty key", "", 1, "w", "a storage key must not be empty"},
      {"key too long", std::string(kMaxStorageKey + 1, 'k'), 1, "w", "a storage key must not be longer than 1024 bytes"},
      {"source too long", "k", 1, std::string(kMaxStorageSource + 1, 's'),
       "a storage writer's tag must not be longer than 256 bytes"},
      {"store too big", "big", 4096, "w", "Хранилище страницы переполнено"},
      // The JSON text of a string is two bytes longer than the string.
      {"value too big", "big", kMaxStorageValue - 1, "w", "Значение слишком велико для хранилища страницы"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const auto file = dir.path() / "page-storage.json";
    PageStorageOptions small = manual();
    // The value row needs a roomy store, otherwise the store bound could refuse it first: its text
    // is kMaxStorageValue - 1 + 2 bytes, one over the value limit but well under four times that
    // limit. The other rows get 1024 bytes, which the 4096-byte value overruns while staying
    // within the value limit.
    small.maxBytes = c.valueBytes < kMaxStorageValue - 1 ? 1024 : 4 * kMaxStorageValue;
    ChangeLog log;
    auto store = openStore(file, &log, small);
    ASSERT_TRUE(store);
    // Something has to be stored beforehand, or a refusal that wiped the store would look the same
    // as one that left it alone.
    ASSERT_TRUE(store->set("kept", json::value("yes"), "w").has_value());
    log.take();
    auto done = store->set(c.key, json::value(std::string(c.valueBytes, 'v')), c.source);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().text(), c.error);
    EXPECT_EQ(parsed(fileText(file)), parsed(R"({"kept":"yes"})"));
    EXPECT_EQ(json::value(store->all()), parsed(R"({"kept":"yes"})"));
    EXPECT_TRUE(log.take().empty());
  }
}

// The bounds hold to the byte: a value whose JSON text is exactly the limit is kept, and a store
// over its bound (written by an older program) can still shrink, but not grow.
TEST(PageStorage, BoundsAreExactAndAFullStoreCanShrink) {
  test::TempDir dir;
  const auto file = dir.path() / "page-storage.json";
  // The two quotes of the JSON text bring this to exactly kMaxStorageValue bytes, the largest
  // value accepted.
  const std::string largest(kMaxStorageValue - 2, 'v');
  {
    // The inner scope closes this store before the test puts another file in its place.
    auto store = openStore(file, nullptr);
    ASSERT_TRUE(store);
    auto kept = store->set("largest", json::value(largest), "w");
    ASSERT_TRUE(kept.has_value()) << kept.error().text();
    EXPECT_EQ(store->get("largest"), json::value(largest));
  }
  // Larger than the bound the store now allows: 2 KiB.
  const std::string legacy = R"({"a":")" + std::string(1024, 'a') + R"(","b":")" + std::string(1024, 'b') + R"("})";
  // The text is 2063 bytes: two values of 1024 and 15 bytes of keys and punctuation. It is written
  // around the store, since the store would refuse to build it under the bound below.
  ASSERT_TRUE(writeFileAtomic(file, asBytes(legacy)).has_value());
  PageStorageOptions small = manual();
  small.maxBytes = 1024;
  ChangeLog log;
  auto store = openStore(file, &log, small);
  ASSERT_TRUE(store);
  EXPECT_EQ(store->all().size(), 2u) << "a store beyond the write bound is still read";
  auto grown = store->set("c", json::value("x"), "w");
  ASSERT_FALSE(grown.has_value());
  EXPECT_EQ(grown.error().text(), "Хранилище страницы переполнено");
  // The raw text is compared, not the parsed value, so even a rewrite with the same content would
  // show.
  EXPECT_EQ(fileText(file), legacy);
  // The result is 1044 bytes as compact JSON, still over the bound of 1024, yet it is accepted
  // because it is smaller than the 2063 bytes before it. Checking only the new size against the
  // bound would leave such a store stuck.
  ASSERT_TRUE(store->set("a", json::value("short"), "w").has_value()) << "shrinking is always allowed";
  ASSERT_TRUE(store->remove("b", "w").has_value());
  EXPECT_EQ(parsed(fileText(file)), parsed(R"({"a":"short"})"));
  EXPECT_EQ(log.take(), (std::vector<std::string>{R"(a="short"@w)", "b removed@w"}));
}

TEST(PageStorage, FileIsPrivateAndReplacedWhole) {
  test::TempDir dir;
  const auto folder = dir.path() / "Mervik";
  const auto file = folder / "page-storage.json";
  auto store = openStore(file, nullptr);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->set("k", json::value(1), "w").has_value());
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Only the owner may read or write the file, and only the owner may enter the folder checked
  // next.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The inode is taken before the second write. A file written in place keeps its inode, while one
  // renamed over the old file brings its own.
  const ino_t first = [&] {
    struct stat s {};
    ::stat(file.c_str(), &s);
    return s.st_ino;
  }();
  ASSERT_TRUE(store->set("k", json::value(2), "w").has_value());
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_NE(st.st_ino, first) << "a write replaces the file instead of rewriting it in place";
  // Only the store and its lock file remain: no temporary file is left beside them.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  // Directory iteration has no defined order, so the names are sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"page-storage.json", "page-storage.json.lock"}));
}

TEST(PageStorage, ConcurrentWritersOfTwoStoresLoseNoKey) {
  test::TempDir dir;
  const auto file = dir.path() / "page-storage.json";
  PageStorageOptions options = manual();
  // The two writers keep each other waiting for the lock, and on a slow machine the 300 ms of
  // manual() could run out and fail a write that is merely queued.
  options.lockTimeout = 5000ms;
  auto a = openStore(file, nullptr, options);
  auto b = openStore(file, nullptr, options);
  ASSERT_TRUE(a && b);
  constexpr int kWrites = 40;
  auto writer = [](PageStorage& store, std::string prefix) {
    for (int i = 0; i < kWrites; ++i) {
      // The prefixes keep the keys of the two threads apart, so a key missing at the end was lost
      // by a write that started from stale content and was not overwritten on purpose.
      auto done = store.set(prefix + std::to_string(i), json::value(i), prefix);
      EXPECT_TRUE(done.has_value()) << done.error().text();
    }
  };
  // std::thread copies its arguments, so the stores go in through std::ref; both threads are
  // joined before the stores can be destroyed.
  std::thread ta(writer, std::ref(*a), "a.");
  std::thread tb(writer, std::ref(*b), "b.");
  ta.join();
  tb.join();
  auto stored = parseJson(fileText(file));
  ASSERT_TRUE(stored.has_value() && stored->is_object());
  // Two writers with 40 keys each must leave 80; the loop below then names the key that is
  // missing.
  EXPECT_EQ(stored->as_object().size(), std::size_t(2 * kWrites));
  for (int i = 0; i < kWrites; ++i) {
    EXPECT_EQ(stored->as_object().if_contains("a." + std::to_string(i)) != nullptr, true) << i;
    EXPECT_EQ(stored->as_object().if_contains("b." + std::to_string(i)) != nullptr, true) << i;
  }
}

TEST(PageStorage, AWriterHoldingTheLockMakesWritesFailAfterTheLimit) {
  test::TempDir dir;
  const auto file = dir.path() / "page-storage.json";
  auto store = openStore(file, nullptr);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->set("k", json::value(1), "w").has_value());
  // There is no O_CREAT here, so the lock file must already exist, which the write above ensures.
  // The lock is kept on a file of its own because each write replaces the data file, and a lock on
  // the replaced file would not stop the next writer.
  int fd = ::open((file.string() + ".lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // A flock belongs to the open file description, so this separate open() shuts the store out even
  // though both are in the same process.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  // The store gives up after the 300 ms set in manual() and returns an error instead of waiting
  // for as long as the lock is held.
  auto blocked = store->set("k", json::value(2), "w");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_NE(blocked.error().text().find("the page storage is busy"), std::string::npos) << blocked.error().text();
  ::close(fd);
  // Closing the only descriptor released the lock, and the earlier timeout must not keep the store
  // from writing again.
  ASSERT_TRUE(store->set("k", json::value(3), "w").has_value());
  EXPECT_EQ(parsed(fileText(file)), parsed(R"({"k":3})"));
}

// Records the events the page would receive.
class EventShell final : public ShellContext {
 public:
  // An event is kept as its name, a space and its JSON arguments, for example: mervik-storage
  // ["k",1,"tab1"]. The lock allows events from a thread other than the test's.
  void emit(std::string_view name, std::string args) override {
    std::lock_guard lock(mu);
    events.push_back(std::string(name) + " " + args);
  }
  // The remaining calls play no part in storage, so they succeed with empty results.
  Result<void> openURL(const std::string&) override { return {}; }
  Result<std::string> openFileDialog(const std::string&) override { return std::string(); }
  Result<std::string> saveFileDialog(const std::string&, const std::string&) override { return std::string(); }
  void quit() override {}

  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(events, {});
  }

 private:
  std::mutex mu;
  std::vector<std::string> events;
};

TEST(PageStorageMethods, AnswerThePageAndEmitChanges) {
  test::FakeFolders folders;
  EventShell shell;
  BoundMethods methods;
  // The store emits its changes through this shell, so the shell is declared earlier and is
  // destroyed after it.
  auto store = bindPageStorage(methods, folders, shell, manual());
  ASSERT_TRUE(store);
  EXPECT_EQ(pageStoragePath(folders), folders.config() / "Mervik" / "page-storage.json");

  struct Call {
    const char* method;
    const char* args;
    const char* answer;  // JSON result, or "!" + the start of the error text
    std::vector<std::string> events;
  };
  // The rows share one store and build on each other. A removal is sent as an event with null in
  // place of the value, and calls with missing, extra or wrongly typed arguments are refused.
  const Call calls[] = {
      {"StorageAll", "[]", "{}", {}},
      {"StorageGet", R"(["mervik.streamerMode"])", "null", {}},
      {"StorageSet", R"(["mervik.streamerMode",true,"tab1"])", "null",
       {R"(mervik-storage ["mervik.streamerMode",true,"tab1"])"}},
      {"StorageSet", R"(["mervik.lastRoom.a","r1","tab1"])", "null", {R"(mervik-storage ["mervik.lastRoom.a","r1","tab1"])"}},
      {"StorageGet", R"(["mervik.streamerMode"])", "true", {}},
      {"StorageAll", "[]", R"({"mervik.streamerMode":true,"mervik.lastRoom.a":"r1"})", {}},
      {"StorageRemove", R"(["mervik.lastRoom.a","tab2"])", "null", {R"(mervik-storage ["mervik.lastRoom.a",null,"tab2"])"}},
      {"StorageAll", "[]", R"({"mervik.streamerMode":true})", {}},
      {"StorageSet", R"(["",1,"tab1"])", "!a storage key must not be empty", {}},
      {"StorageSet", R"(["k",1])", "!", {}},
      {"StorageGet", "[5]", "!", {}},
      {"StorageAll", "[1]", "!", {}},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(std::string(c.method) + " " + c.args);
    auto args = parseJson(c.args);
    ASSERT_TRUE(args.has_value());
    auto answer = methods.call(c.method, args->as_array());
    if (c.answer[0] == '!') {
      ASSERT_FALSE(answer.has_value());
      // The "!" is skipped and the rest is matched as a prefix, so a lone "!" accepts any error
      // text.
      EXPECT_TRUE(answer.error().text().starts_with(c.answer + 1)) << answer.error().text();
    } else {
      ASSERT_TRUE(answer.has_value()) << answer.error().text();
      EXPECT_EQ(*answer, parsed(c.answer));
    }
    // This is checked for refused calls and reads as well, which must emit nothing.
    EXPECT_EQ(shell.take(), c.events);
  }

  // Once the store is gone the methods refuse instead of touching freed memory.
  store.reset();
  // The methods are still registered but do not keep the store alive: dropping the test's pointer
  // is enough to close it, and calls then get an error.
  auto closed = methods.call("StorageAll", json::array());
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().text(), "the page storage is closed");
}

TEST(PageStorageMethods, AnUnusableFolderRegistersNothing) {
  test::FakeFolders folders;
  // A file where the store's folder belongs.
  std::filesystem::create_directories(folders.config());
  // A plain file under that name prevents the folder from being created, so the store cannot be
  // opened.
  ASSERT_TRUE(writeFileAtomic(folders.config() / "Mervik", asBytes(std::string_view("x"))).has_value());
  EventShell shell;
  BoundMethods methods;
  // A failed bind returns nullptr and leaves none of the four methods behind, so a page cannot
  // find a method with no store to serve it.
  EXPECT_EQ(bindPageStorage(methods, folders, shell, manual()), nullptr);
  for (auto name : {kStorageAll, kStorageGet, kStorageSet, kStorageRemove}) EXPECT_FALSE(methods.has(name)) << name;
}

// One window process of the user: its bridge server and shell, its store of the shared file,
// and a page connected to it.
struct WindowProcess {
  // The server is built around methods while that is still empty; the storage methods are added in
  // the body, before connect() starts the server.
  explicit WindowProcess(const Folders& folders) : server(methods), shell(server, {}) {
    PageStorageOptions options = manual();
    // Two of these share nothing but the file, so each needs polling to hear of the other's
    // writes.
    options.pollInterval = 10ms;
    storage = bindPageStorage(methods, folders, shell, options);
  }

  // The order matters: the server's origin is used once it has started, and the launch has to
  // succeed before the bridge is opened. The method list is the first message on a bridge, and
  // reading it here leaves only events and answers for the tests.
  Result<void> connect() {
    if (!storage) return fail("no page storage");
    if (auto started = server.start(); !started) return started;
    browser = std::make_unique<test::BridgeBrowser>(server.origin());
    if (browser->launch(server.launchUrl()).empty()) return fail("launch refused");
    auto opened = browser->bridge();
    if (!opened) return fail(opened.error());
    ws = std::move(*opened);
    auto list = ws->read();
    if (!list) return fail(list.error());
    if (list->find("\"StorageSet\"") == std::string::npos) return fail("no StorageSet in " + *list);
    return {};
  }

  // Members are destroyed in reverse order, so the store goes before the shell it emits to, and
  // the shell before the server it was given.
  BoundMethods methods;
  BridgeServer server;
  BrowserShell shell;
  std::shared_ptr<PageStorage> storage;
  std::unique_ptr<test::BridgeBrowser> browser;
  std::unique_ptr<WebSocketClient> ws;
};

TEST(PageStorageMethods, EveryWindowProcessHearsOfAChange) {
  test::FakeFolders folders;
  WindowProcess first(folders);
  WindowProcess second(folders);
  ASSERT_TRUE(first.connect().has_value());
  ASSERT_TRUE(second.connect().has_value());

  ASSERT_TRUE(first.ws->writeText(R"({"id":1,"method":"StorageSet","args":["mervik.streamerMode",true,"tab-1"]})", 2s)
                  .has_value());
  // The writing window hears its own change (tagged, so its page can tell) before the answer.
  auto echo = first.ws->read();
  ASSERT_TRUE(echo.has_value()) << echo.error().text();
  // The event arrives ahead of the answer, so the reads here depend on that order.
  EXPECT_EQ(*echo, R"({"event":"mervik-storage","args":["mervik.streamerMode",true,"tab-1"]})");
  auto answer = first.ws->read();
  ASSERT_TRUE(answer.has_value()) << answer.error().text();
  EXPECT_EQ(*answer, R"({"id":1,"result":null})");

  // The other process notices the file change by itself.
  auto heard = second.ws->read();
  ASSERT_TRUE(heard.has_value()) << heard.error().text();
  // The tag is empty because this process learned of the change from the file, which does not say
  // who wrote it.
  EXPECT_EQ(*heard, R"({"event":"mervik-storage","args":["mervik.streamerMode",true,""]})");

  ASSERT_TRUE(second.ws->writeText(R"({"id":2,"method":"StorageAll","args":[]})", 2s).has_value());
  auto all = second.ws->read();
  ASSERT_TRUE(all.has_value()) << all.error().text();
  EXPECT_EQ(*all, R"({"id":2,"result":{"mervik.streamerMode":true}})");
}

// A call over `ws` and the messages up to and including its answer (events come first).
std::vector<std::string> callOver(WebSocketClient& ws, int id, const std::string& method, const json::array& args) {
  json::object call;
  call["id"] = id;
  call["method"] = method;
  call["args"] = args;
  std::vector<std::string> got;
  // Failures are returned as entries of the list, so the caller's comparison fails and shows what
  // went wrong.
  if (!ws.writeText(serializeJson(call), 10s)) return {"write failed"};
  // The comma ends the number, so an answer to call 12 is not taken for the answer to call 1.
  const std::string answerStart = "{\"id\":" + std::to_string(id) + ",";
  // At most four messages are read, so a stream of events without an answer cannot keep the loop
  // going.
  for (int i = 0; i < 4; ++i) {
    auto next = ws.read();
    if (!next) {
      got.push_back("read failed: " + next.error().text());
      break;
    }
    got.push_back(std::move(*next));
    if (got.back().starts_with(answerStart)) break;
  }
  return got;
}

// Passing nullptr as the value gives JSON null, the form a removal takes in the event.
std::string storageEvent(const std::string& key, const json::value& value, const std::string& source) {
  json::array args{json::string(key), value, json::string(source)};
  return R"({"event":"mervik-storage","args":)" + serializeJson(args) + "}";
}

// Whatever the store takes must reach the pages: as the change event on every open bridge, and
// inside the "StorageAll" answer of a bridge opened later (a reload). What it cannot deliver it
// refuses, and the refusal changes nothing.
TEST(PageStorageMethods, WhatTheStoreTakesEveryPageReceives) {
  test::FakeFolders folders;
  WindowProcess window(folders);
  ASSERT_TRUE(window.connect().has_value());
  const json::value largest(std::string(kMaxStorageValue - 2, 'v'));

  EXPECT_EQ(callOver(*window.ws, 1, "StorageSet", {json::string("big"), largest, json::string("tab-1")}),
            (std::vector<std::string>{storageEvent("big", largest, "tab-1"), R"({"id":1,"result":null})"}));

  // One character more than the largest value, so its JSON text is one byte over the limit.
  const json::value tooLarge(std::string(kMaxStorageValue - 1, 'w'));
  // The list holds the error alone: a refused write sends no event, and "big" keeps its earlier
  // value, which is checked further down.
  EXPECT_EQ(callOver(*window.ws, 2, "StorageSet", {json::string("big"), tooLarge, json::string("tab-1")}),
            (std::vector<std::string>{R"({"id":2,"error":"Значение слишком велико для хранилища страницы"})"}));

  // Fill the store until it is full; every value that was taken was also delivered.
  int id = 3;
  bool full = false;
  // Each accepted value takes at least kMaxStorageValue bytes, so half of these rounds are enough
  // to fill the store. The limit ends the loop if the store never refuses.
  for (int i = 0; i < 2 * int(kMaxPageStorageBytes / kMaxStorageValue) && !full; ++i, ++id) {
    const std::string key = "fill-" + std::to_string(i);
    auto got = callOver(*window.ws, id, "StorageSet", {json::string(key), largest, json::string("tab-1")});
    // A refusal is a single message, while an accepted write gives two, the event and the answer.
    if (got.size() == 1 && got[0].find("Хранилище страницы переполнено") != std::string::npos) {
      full = true;
      // Leaving here skips ++id, so id still belongs to the refused call and the last call of the
      // test uses id + 1.
      break;
    }
    ASSERT_EQ(got, (std::vector<std::string>{storageEvent(key, largest, "tab-1"),
                                              "{\"id\":" + std::to_string(id) + ",\"result\":null}"}));
  }
  ASSERT_TRUE(full) << "the store never filled up";
  const json::object stored = window.storage->all();
  // The room left may be no more than one largest value, so a store that calls itself full much
  // too early fails here.
  EXPECT_GE(serializeJson(stored).size(), kMaxPageStorageBytes - kMaxStorageValue);
  EXPECT_EQ(stored.at("big"), largest);

  // A reload: a new bridge with the same session gets the method list and the whole store.
  auto reloaded = window.browser->bridge();
  ASSERT_TRUE(reloaded.has_value()) << reloaded.error().text();
  auto list = (*reloaded)->read();
  ASSERT_TRUE(list.has_value()) << list.error().text();
  auto all = callOver(**reloaded, 1, "StorageAll", {});
  // The answer must come alone: the new bridge is not sent the events of writes made before it was
  // opened.
  ASSERT_EQ(all.size(), 1u);
  auto answer = parseJson(all[0]);
  ASSERT_TRUE(answer.has_value()) << all[0].substr(0, 200);
  EXPECT_EQ(answer->at("result"), json::value(stored));

  // The first page is still there too.
  auto still = callOver(*window.ws, id + 1, "StorageGet", {json::string("fill-0")});
  ASSERT_EQ(still.size(), 1u);
  EXPECT_EQ(parsed(still[0]).at("result"), largest);
}

// A store left larger than today's bound (by an older program) still opens in the page, and
// removing its large value is delivered too.
TEST(PageStorageMethods, AnOversizedOldStoreStillReachesThePage) {
  test::FakeFolders folders;
  const std::string huge(20 * 1024 * 1024, 'h');
  std::filesystem::create_directories(pageStoragePath(folders).parent_path());
  // The file has to be in place before the window is built, because the store is opened in its
  // constructor.
  ASSERT_TRUE(writeFileAtomic(pageStoragePath(folders), asBytes(R"({"old":")" + huge + R"(","small":1})")).has_value());
  WindowProcess window(folders);
  ASSERT_TRUE(window.storage);
  // The steps of connect() are repeated by hand because the client's message limit has to be
  // raised before the bridge is opened.
  ASSERT_TRUE(window.server.start().has_value());
  window.browser = std::make_unique<test::BridgeBrowser>(window.server.origin());
  // The answer to "StorageAll" carries the whole 20 MiB value in one message, so the client has to
  // accept at least that much.
  window.browser->setMaxMessageSize(64 * 1024 * 1024);
  ASSERT_FALSE(window.browser->launch(window.server.launchUrl()).empty());
  auto ws = window.browser->bridge();
  ASSERT_TRUE(ws.has_value()) << ws.error().text();
  // This takes the method list off the bridge, which callOver() would otherwise count as the first
  // message of the call.
  ASSERT_TRUE((*ws)->read().has_value());

  auto all = callOver(**ws, 1, "StorageAll", {});
  ASSERT_EQ(all.size(), 1u);
  auto answer = parseJson(all[0]);
  ASSERT_TRUE(answer.has_value()) << all[0].substr(0, 200);
  EXPECT_EQ(answer->at("result").at("old"), json::value(huge));

  // The event carries null and not the old value, so delivering the removal costs little however
  // large the value was.
  EXPECT_EQ(callOver(**ws, 2, "StorageRemove", {json::string("old"), json::string("tab-1")}),
            (std::vector<std::string>{storageEvent("old", nullptr, "tab-1"), R"({"id":2,"result":null})"}));
  // The small key beside the large one survives, so the store really was read and not treated as
  // unreadable.
  EXPECT_EQ(json::value(window.storage->all()), parsed(R"({"small":1})"));
}

}  // namespace
}  // namespace mervik::shell
