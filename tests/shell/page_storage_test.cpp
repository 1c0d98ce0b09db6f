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
  PageStorage::Listener listener() {
    return [this](const PageStorageChange& change) {
      std::lock_guard lock(mu_);
      changes_.push_back(describe(change));
      cv_.notify_all();
    };
  }

  // "key=value@source" or "key removed@source".
  static std::string describe(const PageStorageChange& c) {
    return c.key + (c.value ? "=" + serializeJson(*c.value) : " removed") + "@" + c.source;
  }

  // The changes so far, once `done` holds for them or 5 s passed.
  std::vector<std::string> waitUntil(const std::function<bool(const std::vector<std::string>&)>& done) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 5s, [&] { return done(changes_); });
    return changes_;
  }

  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    return std::exchange(changes_, {});
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> changes_;
};

PageStorageOptions manual() {
  PageStorageOptions o;
  o.pollInterval = 0ms;
  o.lockTimeout = 300ms;
  return o;
}

std::unique_ptr<PageStorage> openStore(const std::filesystem::path& file, ChangeLog* log,
                                       PageStorageOptions options = manual()) {
  auto s = PageStorage::open(file, log ? log->listener() : PageStorage::Listener(), options);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().text());
  return s ? std::move(*s) : nullptr;
}

std::string fileText(const std::filesystem::path& file) {
  auto bytes = readFileLimited(file, 1 << 20);
  return bytes ? std::string(asText(*bytes)) : "<" + bytes.error().text() + ">";
}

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
    std::vector<std::string> reported;
    const char* file;
  };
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
  const auto file = dir.path() / "Mervik" / "page-storage.json";
  ChangeLog log;
  auto store = openStore(file, &log);
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->all().empty());
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(step.op) + " " + step.key);
    Result<void> done = std::string_view(step.op) == "set" ? store->set(step.key, parsed(step.value), "w1")
                                                           : store->remove(step.key, "w1");
    ASSERT_TRUE(done.has_value()) << done.error().text();
    EXPECT_EQ(log.take(), step.reported);
    EXPECT_EQ(parsed(fileText(file)), parsed(step.file));
    EXPECT_EQ(json::value(store->all()), parsed(step.file));
  }
  EXPECT_EQ(store->get("mervik.streamerMode"), json::value(false));
  EXPECT_EQ(store->get("absent"), std::nullopt);
}

TEST(PageStorage, TwoStoresOnOneFileSeeEachOthersChanges) {
  test::TempDir dir;
  const auto file = dir.path() / "page-storage.json";
  ChangeLog logA, logB;
  auto a = openStore(file, &logA);
  auto b = openStore(file, &logB);
  ASSERT_TRUE(a && b);

  ASSERT_TRUE(a->set("mervik.notificationPrivacy", json::value("hideMessage"), "pageA").has_value());
  // A read sees the other store's write at once.
  EXPECT_EQ(b->get("mervik.notificationPrivacy"), json::value("hideMessage"));
  EXPECT_EQ(logB.take(), std::vector<std::string>{R"(mervik.notificationPrivacy="hideMessage"@)"});

  // A write starts from the newest file, so neither store loses the other's keys.
  ASSERT_TRUE(b->set("mervik.directChatPins.x", parsed(R"(["d1"])"), "pageB").has_value());
  ASSERT_TRUE(a->set("mervik.streamerMode", json::value(true), "pageA").has_value());
  b->refresh();
  const json::value expected =
      parsed(R"({"mervik.notificationPrivacy":"hideMessage","mervik.directChatPins.x":["d1"],"mervik.streamerMode":true})");
  EXPECT_EQ(json::value(a->all()), expected);
  EXPECT_EQ(json::value(b->all()), expected);
  EXPECT_EQ(logA.take(), (std::vector<std::string>{R"(mervik.notificationPrivacy="hideMessage"@pageA)",
                                                   R"(mervik.directChatPins.x=["d1"]@)",
                                                   "mervik.streamerMode=true@pageA"}));
  EXPECT_EQ(logB.take(), (std::vector<std::string>{R"(mervik.directChatPins.x=["d1"]@pageB)",
                                                   "mervik.streamerMode=true@"}));

  ASSERT_TRUE(b->remove("mervik.streamerMode", "pageB").has_value());
  a->refresh();
  EXPECT_EQ(logA.take(), std::vector<std::string>{"mervik.streamerMode removed@"});
  // Nothing changed since: refreshing again reports nothing.
  a->refresh();
  EXPECT_TRUE(logA.take().empty());
}

TEST(PageStorage, TheWatcherReportsAnotherStoresWriteWithoutBeingAsked) {
  test::TempDir dir;
  const auto file = dir.path() / "page-storage.json";
  PageStorageOptions watching = manual();
  watching.pollInterval = 10ms;
  ChangeLog watched;
  auto a = openStore(file, &watched, watching);
  auto b = openStore(file, nullptr);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(b->set("mervik.streamerMode", json::value(true), "other").has_value());
  ASSERT_TRUE(b->set("mervik.streamerMode", json::value(false), "other").has_value());
  // The watcher may see the first write or only the last; it always ends at the last.
  auto seen = watched.waitUntil([](const auto& c) { return !c.empty() && c.back() == "mervik.streamerMode=false@"; });
  ASSERT_FALSE(seen.empty()) << "the watcher reported nothing within 5 s";
  EXPECT_EQ(seen.back(), "mervik.streamerMode=false@");
  EXPECT_LE(seen.size(), 2u);
}

TEST(PageStorage, UnreadableFileGivesAnEmptyStoreAndIsKeptUntilAWrite) {
  const std::string cases[] = {"{not json", "[1,2,3]", "\"text\"", "", "{\"a\":1", std::string("\xff\xfe{}", 4)};
  for (const auto& content : cases) {
    SCOPED_TRACE("content: " + content);
    test::TempDir dir;
    auto file = dir.write("page-storage.json", asBytes(content));
    ASSERT_TRUE(file.has_value());
    ChangeLog log;
    auto store = openStore(*file, &log);
    ASSERT_TRUE(store);
    EXPECT_TRUE(store->all().empty());
    EXPECT_EQ(store->get("a"), std::nullopt);
    store->refresh();
    EXPECT_EQ(fileText(*file), content) << "reading must not rewrite the file";
    EXPECT_TRUE(log.take().empty());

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
    const char* error;
  };
  const Case cases[] = {
      {"empty key", "", 1, "a storage key must not be empty"},
      {"key too long", std::string(kMaxStorageKey + 1, 'k'), 1, "a storage key must not be longer than 1024 bytes"},
      {"store too big", "big", 4096, "the page storage is full"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const auto file = dir.path() / "page-storage.json";
    PageStorageOptions small = manual();
    small.maxBytes = 1024;
    ChangeLog log;
    auto store = openStore(file, &log, small);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->set("kept", json::value("yes"), "w").has_value());
    log.take();
    auto done = store->set(c.key, json::value(std::string(c.valueBytes, 'v')), "w");
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().text(), c.error);
    EXPECT_EQ(parsed(fileText(file)), parsed(R"({"kept":"yes"})"));
    EXPECT_EQ(json::value(store->all()), parsed(R"({"kept":"yes"})"));
    EXPECT_TRUE(log.take().empty());
  }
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
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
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
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"page-storage.json", "page-storage.json.lock"}));
}

TEST(PageStorage, ConcurrentWritersOfTwoStoresLoseNoKey) {
  test::TempDir dir;
  const auto file = dir.path() / "page-storage.json";
  PageStorageOptions options = manual();
  options.lockTimeout = 5000ms;
  auto a = openStore(file, nullptr, options);
  auto b = openStore(file, nullptr, options);
  ASSERT_TRUE(a && b);
  constexpr int kWrites = 40;
  auto writer = [](PageStorage& store, std::string prefix) {
    for (int i = 0; i < kWrites; ++i) {
      auto done = store.set(prefix + std::to_string(i), json::value(i), prefix);
      EXPECT_TRUE(done.has_value()) << done.error().text();
    }
  };
  std::thread ta(writer, std::ref(*a), "a.");
  std::thread tb(writer, std::ref(*b), "b.");
  ta.join();
  tb.join();
  auto stored = parseJson(fileText(file));
  ASSERT_TRUE(stored.has_value() && stored->is_object());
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
  int fd = ::open((file.string() + ".lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  auto blocked = store->set("k", json::value(2), "w");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_NE(blocked.error().text().find("the page storage is busy"), std::string::npos) << blocked.error().text();
  ::close(fd);
  ASSERT_TRUE(store->set("k", json::value(3), "w").has_value());
  EXPECT_EQ(parsed(fileText(file)), parsed(R"({"k":3})"));
}

// Records the events the page would receive.
class EventShell final : public ShellContext {
 public:
  void emit(std::string_view name, std::string args) override {
    std::lock_guard lock(mu);
    events.push_back(std::string(name) + " " + args);
  }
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
  auto store = bindPageStorage(methods, folders, shell, manual());
  ASSERT_TRUE(store);
  EXPECT_EQ(pageStoragePath(folders), folders.config() / "Mervik" / "page-storage.json");

  struct Call {
    const char* method;
    const char* args;
    const char* answer;  // JSON result, or "!" + the start of the error text
    std::vector<std::string> events;
  };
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
      EXPECT_TRUE(answer.error().text().starts_with(c.answer + 1)) << answer.error().text();
    } else {
      ASSERT_TRUE(answer.has_value()) << answer.error().text();
      EXPECT_EQ(*answer, parsed(c.answer));
    }
    EXPECT_EQ(shell.take(), c.events);
  }

  // Once the store is gone the methods refuse instead of touching freed memory.
  store.reset();
  auto closed = methods.call("StorageAll", json::array());
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().text(), "the page storage is closed");
}

TEST(PageStorageMethods, AnUnusableFolderRegistersNothing) {
  test::FakeFolders folders;
  // A file where the store's folder belongs.
  std::filesystem::create_directories(folders.config());
  ASSERT_TRUE(writeFileAtomic(folders.config() / "Mervik", asBytes(std::string_view("x"))).has_value());
  EventShell shell;
  BoundMethods methods;
  EXPECT_EQ(bindPageStorage(methods, folders, shell, manual()), nullptr);
  for (auto name : {kStorageAll, kStorageGet, kStorageSet, kStorageRemove}) EXPECT_FALSE(methods.has(name)) << name;
}

// One window process of the user: its bridge server and shell, its store of the shared file,
// and a page connected to it.
struct WindowProcess {
  explicit WindowProcess(const Folders& folders) : server(methods), shell(server, {}) {
    PageStorageOptions options = manual();
    options.pollInterval = 10ms;
    storage = bindPageStorage(methods, folders, shell, options);
  }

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
  EXPECT_EQ(*echo, R"({"event":"mervik-storage","args":["mervik.streamerMode",true,"tab-1"]})");
  auto answer = first.ws->read();
  ASSERT_TRUE(answer.has_value()) << answer.error().text();
  EXPECT_EQ(*answer, R"({"id":1,"result":null})");

  // The other process notices the file change by itself.
  auto heard = second.ws->read();
  ASSERT_TRUE(heard.has_value()) << heard.error().text();
  EXPECT_EQ(*heard, R"({"event":"mervik-storage","args":["mervik.streamerMode",true,""]})");

  ASSERT_TRUE(second.ws->writeText(R"({"id":2,"method":"StorageAll","args":[]})", 2s).has_value());
  auto all = second.ws->read();
  ASSERT_TRUE(all.has_value()) << all.error().text();
  EXPECT_EQ(*all, R"({"id":2,"result":{"mervik.streamerMode":true}})");
}

}  // namespace
}  // namespace mervik::shell
