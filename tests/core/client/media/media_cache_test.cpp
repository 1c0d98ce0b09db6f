#include "core/client/media/media_cache.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace mervik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Bytes bytesOf(std::string_view text) { return toBytes(text); }

// Writes an entry file directly (as an earlier run or another window left it) with a chosen age.
void plant(const fs::path& path, std::string_view content, fs::file_time_type::duration age = {}) {
  fs::create_directories(path.parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    ASSERT_TRUE(out.good()) << path;
  }
  fs::last_write_time(path, fs::file_time_type::clock::now() - age);
}

std::string keyOf(int i) { return mediaKey({"test", std::to_string(i)}); }

std::set<std::string> folderNames(const fs::path& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) names.insert(entry.path().filename().string());
  return names;
}

std::set<std::string> entryKeys(MediaCache& cache) {
  auto files = cache.files();
  EXPECT_TRUE(files.has_value());
  std::set<std::string> keys;
  if (files) {
    for (const auto& entry : *files) keys.insert(entry.key);
  }
  return keys;
}

TEST(MediaKeyTest, HashesPartsJoinedWithZeroBytes) {
  struct Case {
    std::vector<std::string_view> parts;
    std::string expected;
  };
  const Case cases[] = {
      {{}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {{"abc"}, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {{"a", "b"}, "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
      {{"ab"}, "fb8e20fc2e4c3f248c60c39bd652f3c1347298bb977b8b4d5903b85055620603"},
      {{"", ""}, "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d"},
      {{"relay", "image", "https://example.com/a.png"},
       "8d88a0c7ba92c6e3bf467699a3e1ca0f286545dc6bf09ceca90e815b6a68d166"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mediaKey(c.parts), c.expected) << c.parts.size() << " parts";
  }
  // The list form gives the same names.
  EXPECT_EQ(mediaKey({"a", "b"}), cases[2].expected);
}

TEST(MediaCacheDirTest, PrefersDataDirThenUserCacheDir) {
  struct Case {
    fs::path dataDir, userCacheDir, expected;
  };
  const Case cases[] = {
      {"/data", "/home/u/.cache", "/data/Mervik/media-cache"},
      {"", "/home/u/.cache", "/home/u/.cache/Mervik/media-cache"},
      {"/data", "", "/data/Mervik/media-cache"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mediaCacheDir(c.dataDir, c.userCacheDir), c.expected) << c.dataDir << " | " << c.userCacheDir;
  }
}

TEST(MediaCacheDirTest, FindsTheUserCacheFolderInTheEnvironment) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    std::string dataDir;
    Env env;
    fs::path expected;
  };
  const Case cases[] = {
      {"/data", {{"XDG_CACHE_HOME", "/xdg"}, {"HOME", "/home/u"}}, "/data/Mervik/media-cache"},
      {"", {{"XDG_CACHE_HOME", "/xdg"}, {"HOME", "/home/u"}}, "/xdg/Mervik/media-cache"},
      {"", {{"XDG_CACHE_HOME", "relative"}, {"HOME", "/home/u"}}, "/home/u/.cache/Mervik/media-cache"},
      {"", {{"HOME", "/home/u"}}, "/home/u/.cache/Mervik/media-cache"},
      {"", {{"HOME", "relative"}}, ""},
      {"", {}, ""},
  };
  for (const auto& c : cases) {
    EnvLookup env = [&c](const std::string& name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(mediaCacheDir(c.dataDir, env), c.expected) << c.dataDir << " " << c.env.size();
  }
}

class MediaCacheTest : public ::testing::Test {
 protected:
  test::TempDir tmp;
  fs::path dir = tmp.path() / "Mervik" / "media-cache";
};

TEST_F(MediaCacheTest, StoredEntryReadsBack) {
  MediaCache cache(dir);
  std::string key = keyOf(1);
  ASSERT_TRUE(cache.store(key, bytesOf("first")).has_value());
  ASSERT_TRUE(cache.store(key, bytesOf("second version")).has_value());
  auto read = cache.read(key, 1024);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, bytesOf("second version"));
  // Only the entry itself is left in the folder: no temporary file of either write.
  EXPECT_EQ(folderNames(dir), std::set<std::string>{key});
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(MediaCacheTest, ReadFindsOnlyRegularNonEmptyEntriesWithinTheLimit) {
  MediaCache cache(dir);
  const std::string key = keyOf(7);
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> prepare;
    std::string key;
    std::size_t limit;
    bool found;
  };
  const std::string upper = [&] {
    std::string k = key;
    std::transform(k.begin(), k.end(), k.begin(), ::toupper);
    return k;
  }();
  auto content = [](std::string_view text) { return [text](const fs::path& p) { plant(p, text); }; };
  const Case cases[] = {
      {"exactly the limit", content("12345"), key, 5, true},
      {"one byte over the limit", content("123456"), key, 5, false},
      {"empty file", content(""), key, 5, false},
      {"missing", [](const fs::path&) {}, key, 5, false},
      {"folder under the name", [](const fs::path& p) { fs::create_directories(p); }, key, 5, false},
      {"symbolic link under the name",
       [&](const fs::path& p) {
         plant(tmp.path() / "outside", "12345");
         fs::create_directories(p.parent_path());
         fs::create_symlink(tmp.path() / "outside", p);
       },
       key, 5, false},
      {"upper-case name", [&](const fs::path& p) { plant(p.parent_path() / upper, "12345"); }, upper, 5, false},
      {"name escaping the folder", [](const fs::path& p) { plant(p.parent_path().parent_path() / "outside", "12345"); },
       "../outside", 5, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    c.prepare(dir / key);
    auto read = cache.read(c.key, c.limit);
    EXPECT_EQ(read.has_value(), c.found);
    if (read) {
      EXPECT_EQ(*read, bytesOf("12345"));
    }
  }
}

TEST_F(MediaCacheTest, ExpiredEntryIsDeletedOnRead) {
  MediaCache cache(dir);
  struct Case {
    const char* name;
    std::chrono::hours age;
    MediaCache::MaxAge maxAge;
    bool found;
  };
  const Case cases[] = {
      {"younger than the limit", std::chrono::hours(24 * 29), kLinkedMediaMaxAge, true},
      {"older than the limit", std::chrono::hours(24 * 31), kLinkedMediaMaxAge, false},
      {"no limit", std::chrono::hours(24 * 400), std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = keyOf(2);
    plant(dir / key, "picture", c.age);
    EXPECT_EQ(cache.read(key, 100, c.maxAge).has_value(), c.found);
    // An expired entry is gone for good, not merely hidden.
    EXPECT_EQ(fs::exists(dir / key), c.found);
  }
}

TEST_F(MediaCacheTest, EntryBeyondTheCountEvictsTheOldest) {
  MediaCache cache(dir);
  // The names are hashes, so their order has nothing to do with the ages.
  for (int i = 0; i < static_cast<int>(kMediaCacheMaxEntries); ++i) {
    ASSERT_NO_FATAL_FAILURE(plant(dir / keyOf(i), "x", std::chrono::minutes(10) + std::chrono::seconds(i)));
  }
  const std::string oldest = keyOf(static_cast<int>(kMediaCacheMaxEntries) - 1);
  const std::string secondOldest = keyOf(static_cast<int>(kMediaCacheMaxEntries) - 2);

  ASSERT_TRUE(cache.store(keyOf(-1), bytesOf("new")).has_value());
  auto keys = entryKeys(cache);
  EXPECT_EQ(keys.size(), kMediaCacheMaxEntries);
  EXPECT_FALSE(keys.contains(oldest));
  EXPECT_TRUE(keys.contains(secondOldest));
  EXPECT_TRUE(keys.contains(keyOf(-1)));
  EXPECT_TRUE(keys.contains(keyOf(0)));
}

TEST_F(MediaCacheTest, WritesBeyondTheTotalSizeEvictOldestFirst) {
  struct Case {
    const char* name;
    std::size_t newSize;
    std::set<int> survivors;  // 0–2: the entries of 300 bytes planted 3, 2 and 1 minutes ago; 9: the new one
  };
  const Case cases[] = {
      {"fits without eviction", 100, {0, 1, 2, 9}}, {"one byte over evicts the oldest", 101, {1, 2, 9}},
      {"needs two evictions", 700, {2, 9}},         {"exactly the whole bound", 1000, {9}},
      {"larger than the bound alone", 1001, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    MediaCache cache(dir, MediaCacheLimits{.maxBytes = 1000, .maxEntries = 10});
    for (int i = 0; i < 3; ++i) plant(dir / keyOf(i), std::string(300, 'a'), std::chrono::minutes(3 - i));
    // Files that are not entries neither count nor get deleted.
    plant(dir / "notes.txt", std::string(5000, 'n'), std::chrono::hours(100));
    ASSERT_TRUE(cache.store(keyOf(9), Bytes(c.newSize, 0x42)).has_value());

    std::set<std::string> expected;
    for (int i : c.survivors) expected.insert(keyOf(i));
    EXPECT_EQ(entryKeys(cache), expected);
    EXPECT_TRUE(fs::exists(dir / "notes.txt"));
  }
}

TEST_F(MediaCacheTest, SizeCountsEntriesOnly) {
  MediaCache cache(dir);
  auto empty = cache.size();
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, 0u);

  ASSERT_TRUE(cache.store(keyOf(1), Bytes(1000, 1)).has_value());
  ASSERT_TRUE(cache.store(keyOf(2), Bytes(24, 2)).has_value());
  plant(dir / ".transfer-abc", std::string(77, 't'));
  fs::create_directories(dir / keyOf(3));
  auto size = cache.size();
  ASSERT_TRUE(size.has_value());
  EXPECT_EQ(*size, 1024u);
  EXPECT_EQ(entryKeys(cache), (std::set<std::string>{keyOf(1), keyOf(2)}));
}

TEST_F(MediaCacheTest, ClearRemovesTheFolder) {
  MediaCache cache(dir);
  ASSERT_TRUE(cache.store(keyOf(1), bytesOf("one")).has_value());
  plant(dir / "other", "x");
  ASSERT_TRUE(cache.clear().has_value());
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_FALSE(cache.read(keyOf(1), 100).has_value());
  auto size = cache.size();
  ASSERT_TRUE(size.has_value());
  EXPECT_EQ(*size, 0u);
  // The cache works again after clearing.
  ASSERT_TRUE(cache.store(keyOf(1), bytesOf("again")).has_value());
  EXPECT_EQ(cache.read(keyOf(1), 100), bytesOf("again"));
}

TEST_F(MediaCacheTest, UnusableFolderGivesTheUserFacingErrors) {
  // The cache folder's place is taken by a file, so it can be neither made nor walked.
  plant(tmp.path() / "blocked", "a file");
  MediaCache cache(tmp.path() / "blocked" / "media-cache");
  EXPECT_FALSE(cache.store(keyOf(1), bytesOf("x")).has_value());
  EXPECT_FALSE(cache.read(keyOf(1), 100).has_value());

  MediaCache fileAsFolder(tmp.path() / "blocked");
  auto size = fileAsFolder.size();
  ASSERT_FALSE(size.has_value());
  EXPECT_TRUE(is(size.error(), errMediaCacheSize));
  EXPECT_EQ(size.error().text(), "Не удалось определить размер кеша");

  auto cleared = cache.clear();
  ASSERT_FALSE(cleared.has_value());
  EXPECT_TRUE(is(cleared.error(), errMediaCacheClear));
  EXPECT_EQ(cleared.error().text(), "Не удалось очистить кеш");
}

TEST_F(MediaCacheTest, WithoutAFolderNothingIsKept) {
  MediaCache cache("");
  EXPECT_TRUE(cache.store(keyOf(1), bytesOf("x")).has_value());
  EXPECT_FALSE(cache.read(keyOf(1), 100).has_value());
  auto size = cache.size();
  ASSERT_TRUE(size.has_value());
  EXPECT_EQ(*size, 0u);
  EXPECT_TRUE(cache.clear().has_value());
  int fetches = 0;
  auto loaded =
      cache.load(Context::background(), keyOf(1), 100, std::nullopt, nullptr, [&]() -> Result<MediaFetchResult> {
        ++fetches;
        return MediaFetchResult{bytesOf("fetched")};
      });
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, bytesOf("fetched"));
  EXPECT_EQ(fetches, 1);
}

TEST_F(MediaCacheTest, StoreRefusesNamesThatAreNotKeys) {
  MediaCache cache(dir);
  for (std::string key : {std::string("../escape"), std::string(63, 'a'), std::string(65, 'a'), std::string(64, 'A'),
                          std::string(64, 'g'), std::string()}) {
    EXPECT_FALSE(cache.store(key, bytesOf("x")).has_value()) << key;
  }
  EXPECT_FALSE(fs::exists(tmp.path() / "Mervik" / "escape"));
  EXPECT_TRUE(folderNames(dir).empty());
}

// Lowers the process's file size limit for one scope, so writes past it fail with EFBIG (the
// signal that would otherwise end the process is ignored meanwhile).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit lowered = previous_;
    lowered.rlim_cur = bytes;
    ok_ = ::setrlimit(RLIMIT_FSIZE, &lowered) == 0;
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previousHandler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  bool ok() const { return ok_; }

 private:
  rlimit previous_{};
  void (*previousHandler_)(int) = SIG_DFL;
  bool ok_ = false;
};

TEST_F(MediaCacheTest, FailedWriteLeavesThePreviousEntryAndNoTemporary) {
  const Bytes big(20000, 0x5a);
  for (rlim_t limit : {rlim_t{0}, rlim_t{1}, rlim_t{4096}, rlim_t{19999}}) {
    SCOPED_TRACE(limit);
    fs::remove_all(dir);
    MediaCache cache(dir);
    const std::string key = keyOf(1);
    ASSERT_TRUE(cache.store(key, bytesOf("old picture")).has_value());
    Result<void> stored;
    {
      FileSizeLimit fileLimit(limit);
      ASSERT_TRUE(fileLimit.ok());
      stored = cache.store(key, big);
    }
    EXPECT_FALSE(stored.has_value());
    EXPECT_EQ(cache.read(key, 100000), bytesOf("old picture"));
    EXPECT_EQ(folderNames(dir), std::set<std::string>{key});
  }
}

// A fetch that counts its calls.
struct CountingFetch {
  std::atomic<int> calls{0};
  Result<MediaFetchResult> result;
  explicit CountingFetch(Result<MediaFetchResult> r) : result(std::move(r)) {}
  MediaCache::Fetcher fn() {
    return [this]() -> Result<MediaFetchResult> {
      ++calls;
      return result;
    };
  }
};

TEST_F(MediaCacheTest, LoadUsesValidEntriesAndStoresOnlyCacheableFetches) {
  const auto isPicture = [](ByteView b) { return !b.empty() && b[0] == 'P'; };
  struct Case {
    const char* name;
    std::optional<std::string> onDisk;
    Result<MediaFetchResult> fetched;
    std::optional<std::string> expected;  // nullopt: the load fails
    int fetches;
    std::optional<std::string> storedAfter;
  };
  const Case cases[] = {
      {"valid entry answers without fetching", "P-cached", MediaFetchResult{bytesOf("P-new")}, "P-cached", 0,
       "P-cached"},
      {"missing entry is fetched and stored", std::nullopt, MediaFetchResult{bytesOf("P-new")}, "P-new", 1, "P-new"},
      {"entry the check refuses is replaced", "X-old", MediaFetchResult{bytesOf("P-new")}, "P-new", 1, "P-new"},
      {"entry over the limit is fetched again", std::string(40, 'P'), MediaFetchResult{bytesOf("P-new")}, "P-new", 1,
       "P-new"},
      {"non-cacheable answer is returned only", std::nullopt, MediaFetchResult{bytesOf("P-new"), false}, "P-new", 1,
       std::nullopt},
      {"answer the check refuses is not kept", std::nullopt, MediaFetchResult{bytesOf("X-new")}, "X-new", 1,
       std::nullopt},
      {"answer over the limit is not kept", std::nullopt, MediaFetchResult{Bytes(40, 'P')}, std::string(40, 'P'), 1,
       std::nullopt},
      {"failed fetch is not kept", std::nullopt, fail("relay refused"), std::nullopt, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    MediaCache cache(dir);
    const std::string key = keyOf(5);
    if (c.onDisk) plant(dir / key, *c.onDisk);
    CountingFetch fetch(c.fetched);
    auto loaded = cache.load(Context::background(), key, 32, std::nullopt, isPicture, fetch.fn());
    ASSERT_EQ(loaded.has_value(), c.expected.has_value());
    if (loaded) {
      EXPECT_EQ(*loaded, bytesOf(*c.expected));
    } else {
      EXPECT_EQ(loaded.error().text(), "relay refused");
    }
    EXPECT_EQ(fetch.calls.load(), c.fetches);
    auto stored = cache.read(key, 1000);
    EXPECT_EQ(stored.has_value() && isPicture(*stored) ? std::optional(*stored) : std::nullopt,
              c.storedAfter ? std::optional(bytesOf(*c.storedAfter)) : std::nullopt);
  }
}

TEST_F(MediaCacheTest, FailedOrThrowingFetchIsRetriedByTheNextLoad) {
  MediaCache cache(dir);
  const std::string key = keyOf(6);
  auto failing = cache.load(Context::background(), key, 100, std::nullopt, nullptr,
                            []() -> Result<MediaFetchResult> { throw std::runtime_error("boom"); });
  ASSERT_FALSE(failing.has_value());
  EXPECT_NE(failing.error().text().find("boom"), std::string::npos);
  CountingFetch fetch(MediaFetchResult{bytesOf("fine")});
  auto loaded = cache.load(Context::background(), key, 100, std::nullopt, nullptr, fetch.fn());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, bytesOf("fine"));
  EXPECT_EQ(fetch.calls.load(), 1);
}

// Concurrent loads meet inside the cache: each of them first looks at the entry on disk, which
// the validity check refuses ("stale"), and that call tells the test the load has reached the
// cache and will find the running download under the same lock hold.
class ArrivalGate {
 public:
  MediaCache::Validator validator() {
    return [this](ByteView bytes) {
      if (!std::equal(bytes.begin(), bytes.end(), kStale.begin(), kStale.end())) return true;
      std::lock_guard lock(mu_);
      ++arrived_;
      cv_.notify_all();
      return false;
    };
  }
  // Waits (at most 10 s) until `n` loads have looked at the stale entry.
  bool awaitArrivals(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return arrived_ >= n; });
  }
  static constexpr std::string_view kStale = "stale";

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
};

TEST_F(MediaCacheTest, ConcurrentLoadsOfOneKeyShareOneFetch) {
  for (int loaders : {2, 5}) {
    SCOPED_TRACE(loaders);
    fs::remove_all(dir);
    MediaCache cache(dir);
    const std::string key = keyOf(8);
    plant(dir / key, ArrivalGate::kStale);
    ArrivalGate gate;
    std::atomic<int> fetches{0};
    auto fetch = [&]() -> Result<MediaFetchResult> {
      ++fetches;
      if (!gate.awaitArrivals(loaders)) return fail("loaders did not arrive");
      // Not cacheable: a loader that missed the shared download would have to fetch itself.
      return MediaFetchResult{bytesOf("fresh"), false};
    };
    std::vector<Result<Bytes>> results(static_cast<std::size_t>(loaders), fail("not run"));
    std::vector<std::thread> threads;
    for (int i = 0; i < loaders; ++i) {
      threads.emplace_back([&, i] {
        results[static_cast<std::size_t>(i)] =
            cache.load(Context::background().withTimeout(20s), key, 100, std::nullopt, gate.validator(), fetch);
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(fetches.load(), 1);
    for (const auto& r : results) {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_EQ(*r, bytesOf("fresh"));
    }
  }
}

TEST_F(MediaCacheTest, ClearDuringAFetchKeepsTheResultOutOfTheCache) {
  MediaCache cache(dir);
  const std::string key = keyOf(9);
  plant(dir / key, ArrivalGate::kStale);
  ArrivalGate gate;
  Result<Bytes> waiter = fail("not run");
  Result<Bytes> restarted = fail("not run");
  auto fetch = [&]() -> Result<MediaFetchResult> {
    if (!gate.awaitArrivals(2)) return fail("waiter did not arrive");
    if (auto cleared = cache.clear(); !cleared) return fail(cleared.error());
    // After the clear the running download is forgotten: a new load starts its own fetch at
    // once (instead of waiting for this one) and may store its result.
    restarted = cache.load(Context::background().withTimeout(10s), key, 100, std::nullopt, nullptr,
                           []() -> Result<MediaFetchResult> { return MediaFetchResult{bytesOf("after clear")}; });
    return MediaFetchResult{bytesOf("before clear")};
  };
  std::thread other([&] {
    // Starts once the first load has registered its download and waits for it.
    if (!gate.awaitArrivals(1)) return;
    waiter = cache.load(Context::background().withTimeout(20s), key, 100, std::nullopt, gate.validator(), fetch);
  });
  auto first = cache.load(Context::background().withTimeout(20s), key, 100, std::nullopt, gate.validator(), fetch);
  other.join();

  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_EQ(*first, bytesOf("before clear"));
  ASSERT_TRUE(waiter.has_value()) << waiter.error().text();
  EXPECT_EQ(*waiter, bytesOf("before clear"));
  ASSERT_TRUE(restarted.has_value()) << restarted.error().text();
  EXPECT_EQ(*restarted, bytesOf("after clear"));
  // Only the load started after the clear left an entry.
  EXPECT_EQ(cache.read(key, 100), bytesOf("after clear"));
  EXPECT_EQ(entryKeys(cache), std::set<std::string>{key});
}

TEST_F(MediaCacheTest, ClearDuringAFetchStoresNothing) {
  MediaCache cache(dir);
  const std::string key = keyOf(10);
  auto loaded = cache.load(Context::background(), key, 100, std::nullopt, nullptr, [&]() -> Result<MediaFetchResult> {
    if (auto cleared = cache.clear(); !cleared) return fail(cleared.error());
    return MediaFetchResult{bytesOf("picture")};
  });
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, bytesOf("picture"));
  EXPECT_FALSE(cache.read(key, 100).has_value());
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(MediaCacheTest, CancelledWaiterGivesUpWhileTheFetchGoesOn) {
  MediaCache cache(dir);
  const std::string key = keyOf(11);
  plant(dir / key, ArrivalGate::kStale);
  ArrivalGate gate;
  Context waiterCtx = Context::background().withCancel();
  std::mutex mu;
  std::condition_variable cv;
  bool waiterDone = false;
  Result<Bytes> waiter = fail("not run");

  auto fetch = [&]() -> Result<MediaFetchResult> {
    if (!gate.awaitArrivals(2)) return fail("waiter did not arrive");
    waiterCtx.cancel();
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, 10s, [&] { return waiterDone; })) return fail("waiter did not give up");
    return MediaFetchResult{bytesOf("late picture")};
  };
  std::thread other([&] {
    if (!gate.awaitArrivals(1)) return;
    auto r = cache.load(waiterCtx, key, 100, std::nullopt, gate.validator(), fetch);
    std::lock_guard lock(mu);
    waiter = std::move(r);
    waiterDone = true;
    cv.notify_all();
  });
  auto first = cache.load(Context::background().withTimeout(20s), key, 100, std::nullopt, gate.validator(), fetch);
  other.join();

  ASSERT_FALSE(waiter.has_value());
  EXPECT_TRUE(is(waiter.error(), errCanceled));
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_EQ(*first, bytesOf("late picture"));
  EXPECT_EQ(cache.read(key, 100), bytesOf("late picture"));
}

}  // namespace
}  // namespace mervik
