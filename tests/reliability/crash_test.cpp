// A client killed at random moments while it caches events, writes the page's storage and
// downloads files: after every kill the stores open, everything it had reported as committed
// reads back, and nothing half-written sits under a final name.

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "core/client/files/attachment_cache.hpp"
#include "core/client/history/history_page.hpp"
#include "core/client/history/history_store.hpp"
#include "core/client/history/local_history.hpp"
#include "reliability/crash_stream.hpp"
#include "reliability/worker_process.hpp"
#include "shell/page_storage.hpp"
#include "support/platform_fakes.hpp"
#include "support/temp_dir.hpp"
#include "util/hex.hpp"
#include "util/random.hpp"

namespace mervik {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

constexpr int kKills = 100;
constexpr std::string_view kAccount = "alice@example.org";

std::string fileText(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(CrashSafety, EveryCommitSurvivesAKillAtAnyMoment) {
  test::TempDir dir;
  const fs::path folder = dir.path();
  const fs::path errors = folder / "worker-errors.log";
  const Bytes key = randomBytes(32);
  {
    std::ofstream keyFile(folder / "history-key");
    keyFile << hexEncode(key);
  }
  std::mt19937 random(20270103);
  std::set<int> events;           // reported as cached
  int storage = -1;               // last counter reported as stored
  std::set<std::string> fileIds;  // reported as downloaded
  int next = 1;
  int killedMidStream = 0;

  for (int kill = 0; kill < kKills; ++kill) {
    test::WorkerProcess worker = test::startWorker(MERVIK_CRASH_WORKER, {folder.string(), std::to_string(next)}, errors);
    ASSERT_GT(worker.pid, 0) << "the worker did not start";
    // A random number of commits, then a random moment inside the next one.
    const int lines = std::uniform_int_distribution<int>(0, 24)(random);
    for (int i = 0; i < lines; ++i) {
      const std::string line = worker.line(20s);
      ASSERT_FALSE(line.empty()) << "kill " << kill << ": the worker stopped: " << fileText(errors);
      const auto space = line.find(' ');
      const std::string what = line.substr(0, space), value = line.substr(space + 1);
      if (what == "event") events.insert(std::stoi(value));
      if (what == "storage") storage = std::max(storage, std::stoi(value));
      if (what == "file") fileIds.insert(value);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(random)));
    ASSERT_TRUE(worker.kill()) << "kill " << kill << ": the worker ended by itself: " << fileText(errors);
    killedMidStream += 1;
    // The next run goes on after the last event reported; one committed but not yet reported
    // comes again and is stored once.
    next = events.empty() ? 1 : *events.rbegin() + 1;

    // The history opens and holds every reported event exactly.
    LocalHistory history = newLocalHistory(SecretBytes(key));
    auto store = HistoryStore::open(folder / "history.db", 5s);
    ASSERT_TRUE(store) << "kill " << kill << ": " << store.error().text();
    history.db = *store;
    std::map<std::string, std::string> stored;
    std::string before;
    for (int page = 0; page < 10000; ++page) {
      auto read = readLocalHistory(history, {kAccount, history.session, crash_stream::kRoom, before}, {});
      ASSERT_TRUE(read) << "kill " << kill << ": " << read.error().text();
      for (const json::value& m : read->at("messages").as_array()) {
        stored[std::string(m.at("id").as_string())] = std::string(m.at("text").as_string());
      }
      const json::value* older = read->if_contains("before");
      if (!older) break;
      before = std::string(older->as_string());
    }
    for (int n : events) {
      auto found = stored.find(crash_stream::messageId(n));
      ASSERT_NE(found, stored.end()) << "kill " << kill << ": reported event " << n << " is gone";
      EXPECT_EQ(found->second, crash_stream::messageText(n)) << "kill " << kill;
    }
    history.wipe();

    // The page's storage opens with a counter no older than the last one reported.
    shell::PageStorageOptions options;
    options.pollInterval = 0ms;
    auto pageStorage = shell::PageStorage::open(folder / "page-storage.json", nullptr, options);
    ASSERT_TRUE(pageStorage) << pageStorage.error().text();
    if (storage >= 0) {
      auto counter = (*pageStorage)->get("mervik.counter");
      ASSERT_TRUE(counter && counter->is_int64()) << "kill " << kill << ": the stored counter is gone";
      EXPECT_GE(counter->as_int64(), storage) << "kill " << kill;
    }

    // Every copy under a final name is whole, and every reported download is there.
    AttachmentCache cache(folder / "attachments", nullptr, test::plainProtect);
    std::set<std::string> present;
    ASSERT_TRUE(visitLocalAttachments(folder / "attachments", [&](const LocalAttachment& copy) -> Result<void> {
      present.insert(copy.id);
      auto bytes = cache.readEncryptedAttachment(copy.id);
      EXPECT_TRUE(bytes) << "kill " << kill << ": copy " << copy.id << ": " << bytes.error().text();
      if (bytes) {
        const int n = static_cast<int>(std::stoul(copy.id, nullptr, 16));
        EXPECT_EQ(asText(*bytes), crash_stream::fileContent(n)) << "kill " << kill << ": copy " << copy.id << " is damaged";
      }
      return {};
    }));
    for (const std::string& id : fileIds) EXPECT_TRUE(present.contains(id)) << "kill " << kill << ": download " << id << " is gone";
    if (HasFatalFailure() || HasNonfatalFailure()) break;
  }
  EXPECT_EQ(killedMidStream, kKills);
  std::cout << "crash safety: " << killedMidStream << " kills, " << events.size() << " events, " << fileIds.size()
            << " downloads reported and read back\n";
}

}  // namespace
}  // namespace mervik
