// history_page: the time of the local page reads (what the page's LocalHistory answers offline)
// of a user paging back through a room of 100,000 cached messages, page after page, from the
// newest to the oldest: each read is the read transaction, the backward cursor walk, opening 50
// sealed records with the room box, parsing them, and a "localCopy" check per attachment.
// Cold walks start on a freshly opened store whose file pages were dropped from the system's
// cache; the warm walk that follows each reads the same pages again.
//
// Usage: history_page [folder]   (default: a fresh folder under /tmp, removed at the end)

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "machine.hpp"
#include "core/client/history/event_cache.hpp"
#include "core/client/history/history_page.hpp"
#include "core/client/history/history_store.hpp"
#include "core/client/history/local_history.hpp"
#include "util/random.hpp"

using namespace mervik;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kMessages = 100'000;
constexpr int kBatch = 2'000;        // messages per write transaction while filling
constexpr int kAttachmentEvery = 5;  // one message in five carries an attachment
constexpr int kWalks = 3;  // cold walks, each followed by a warm one

std::string hex24(std::mt19937_64& rng) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string id(24, '0');
  for (char& c : id) c = kDigits[rng() % 16];
  return id;
}

// A message as the server sends it: 100–600 characters of text, one in five with a File.
boost::json::object makeMessage(int i, std::mt19937_64& rng) {
  boost::json::object m;
  char time[40];
  std::snprintf(time, sizeof time, "2024-01-%02dT%02d:%02d:%02d.%03dZ", 1 + i / 86'400 % 28, i / 3600 % 24, i / 60 % 60,
                i % 60, static_cast<int>(rng() % 1000));
  m["id"] = "msg-" + std::to_string(i);
  m["time"] = time;
  m["friendId"] = "F" + std::to_string(rng() % 40);
  m["receipt"] = "read";
  m["text"] = std::string(100 + rng() % 500, static_cast<char>('a' + rng() % 26));
  if (i % kAttachmentEvery == 0) {
    m["attachment"] = {{"id", hex24(rng)}, {"name", "photo.jpg"}, {"size", 123456}, {"mediaType", "image/jpeg"}};
  }
  return m;
}

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

// Asks the system to forget the file's cached pages (written out first), so the next reads come
// from the disk. Works for an unprivileged user on a file it can open; false when it could not.
bool dropFromPageCache(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fdatasync(fd) == 0 && ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
  ::close(fd);
  return ok;
}

struct Walk {
  std::vector<double> pageMs;  // each page read, newest first
  double totalMs = 0;
  std::size_t messages = 0;
};

}  // namespace

int main(int argc, char** argv) {
  bench::printMachine();
  std::filesystem::path dir;
  bool removeDir = false;
  if (argc > 1) {
    dir = argv[1];
    std::filesystem::create_directories(dir);
  } else {
    char pattern[] = "/tmp/mervik-history-page-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    dir = pattern;
    removeDir = true;
  }
  // The attachment cache's answer comes from the file system, as the real cache's does: one in
  // two attachments has a file here.
  const std::filesystem::path attachments = dir / "attachments";
  std::filesystem::create_directories(attachments);

  LocalHistory history = newLocalHistory(SecretBytes(randomBytes(32)));
  auto store = HistoryStore::open(dir / "history.db");
  if (!store) {
    std::fprintf(stderr, "open: %s\n", store.error().text().c_str());
    return 1;
  }
  history.db = *store;

  const std::string room = "room-with-100k";
  const Bytes bucket = history.roomBucket(room);
  const LocalHistory roomHistory = history.forRoom(room);
  std::mt19937_64 rng(42);
  const auto fillStart = Clock::now();
  for (int done = 0; done < kMessages; done += kBatch) {
    auto filled = history.db->update([&](HistoryWriteTx& tx) -> Result<void> {
      EventCache cache(tx, history);
      for (int i = done; i < std::min(done + kBatch, kMessages); ++i) {
        boost::json::object m = makeMessage(i, rng);
        if (i % kAttachmentEvery == 0 && i % (2 * kAttachmentEvery) == 0) {
          std::FILE* f = std::fopen((attachments / std::string(m["attachment"].at("id").as_string())).c_str(), "w");
          if (f) std::fclose(f);
        }
        auto stored = cache.storeMessage(roomHistory, bucket, std::move(m));
        if (!stored) return fail(stored.error());
      }
      return {};
    });
    if (!filled) {
      std::fprintf(stderr, "fill: %s\n", filled.error().text().c_str());
      return 1;
    }
  }
  std::printf("filled %d messages in %.1f s\n", kMessages, millis(Clock::now() - fillStart) / 1000);

  int checks = 0;
  const LocalCopyCheck localCopy = [&](const std::string& id) {
    ++checks;
    std::error_code ec;
    return std::filesystem::exists(attachments / id, ec);
  };

  // From the newest page to the oldest, each read from the cursor the previous one answered.
  auto walk = [&]() -> Result<Walk> {
    Walk out;
    std::string before;
    const auto walkStart = Clock::now();
    for (;;) {
      const auto start = Clock::now();
      auto page = readLocalHistory(history, {"", history.session, room, before}, localCopy);
      out.pageMs.push_back(millis(Clock::now() - start));
      if (!page) return fail(page.error());
      out.messages += page->at("messages").as_array().size();
      const boost::json::value* older = page->if_contains("before");
      if (!older) break;
      before = std::string(older->as_string());
      if (out.pageMs.size() > static_cast<std::size_t>(kMessages)) return fail("the walk does not end");
    }
    out.totalMs = millis(Clock::now() - walkStart);
    if (out.messages != static_cast<std::size_t>(kMessages)) {
      return fail("the walk read " + std::to_string(out.messages) + " of " + std::to_string(kMessages) + " messages");
    }
    return out;
  };

  const std::filesystem::path file = dir / "history.db";
  std::vector<Walk> cold, warm;
  for (int round = 0; round < kWalks; ++round) {
    // Cold: the store's own page cache goes with the closed store, the system's with the hint.
    history.db->close();
    history.db.reset();
    const std::filesystem::path log = dir / "history.db-wal";
    if (!dropFromPageCache(file) || (std::filesystem::exists(log) && !dropFromPageCache(log))) {
      std::fprintf(stderr, "cannot drop %s from the page cache\n", file.c_str());
      return 1;
    }
    auto reopened = HistoryStore::open(file);
    if (!reopened) {
      std::fprintf(stderr, "reopen: %s\n", reopened.error().text().c_str());
      return 1;
    }
    history.db = *reopened;
    for (auto* walks : {&cold, &warm}) {
      auto done = walk();
      if (!done) {
        std::fprintf(stderr, "read: %s\n", done.error().text().c_str());
        return 1;
      }
      walks->push_back(std::move(*done));
    }
  }
  std::printf("%zu pages of %zu messages per walk\n", cold.front().pageMs.size(), kLocalPageSize);

  auto report = [](const char* name, const std::vector<Walk>& walks) {
    std::vector<double> pages, firsts, totals;
    for (const Walk& w : walks) {
      pages.insert(pages.end(), w.pageMs.begin(), w.pageMs.end());
      firsts.push_back(w.pageMs.front());
      totals.push_back(w.totalMs);
    }
    std::printf("%-5s page  median %.3f ms  p90 %.3f ms  p99 %.3f ms  max %.3f ms;  newest page %.3f ms;"
                "  whole walk %.0f ms  (medians of %zu walks)\n",
                name, percentile(pages, 0.5), percentile(pages, 0.9), percentile(pages, 0.99), percentile(pages, 1.0),
                percentile(firsts, 0.5), percentile(totals, 0.5), walks.size());
  };
  report("cold", cold);
  report("warm", warm);
  std::printf("localCopy checks per walk: %d\n", checks / (2 * kWalks));

  history.wipe();
  if (removeDir) std::filesystem::remove_all(dir);
  return 0;
}
