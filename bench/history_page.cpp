// history_page: the time of one local page read (what the page's LocalHistory answers offline)
// in a room of 100,000 cached messages: the read transaction, the backward cursor walk, opening
// 50 sealed records with the room box, parsing them, and a "localCopy" check per attachment.
//
// Usage: history_page [folder]   (default: a fresh folder under /tmp, removed at the end)

#include <stdlib.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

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
constexpr int kReads = 400;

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

}  // namespace

int main(int argc, char** argv) {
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

  // Cursors spread over the whole room: walk it once, page by page.
  std::vector<std::string> cursors = {""};
  for (;;) {
    auto page = readLocalHistory(history, {"", history.session, room, cursors.back()}, localCopy);
    if (!page) {
      std::fprintf(stderr, "read: %s\n", page.error().text().c_str());
      return 1;
    }
    const boost::json::value* before = page->if_contains("before");
    if (!before) break;
    cursors.emplace_back(before->as_string());
  }
  std::printf("%zu pages of %zu messages\n", cursors.size(), kLocalPageSize);

  auto measure = [&](const char* name, auto&& pick) {
    std::vector<double> times;
    times.reserve(kReads);
    std::size_t messages = 0;
    for (int i = 0; i < kReads; ++i) {
      const std::string& before = pick(i);
      const auto start = Clock::now();
      auto page = readLocalHistory(history, {"", history.session, room, before}, localCopy);
      times.push_back(millis(Clock::now() - start));
      if (!page) {
        std::fprintf(stderr, "read: %s\n", page.error().text().c_str());
        return;
      }
      messages += page->at("messages").as_array().size();
    }
    std::printf("%-16s median %.3f ms  p90 %.3f ms  max %.3f ms  (%d reads, %.1f messages each)\n", name,
                percentile(times, 0.5), percentile(times, 0.9), percentile(times, 1.0), kReads,
                static_cast<double>(messages) / kReads);
  };
  std::mt19937 pickRng(7);
  checks = 0;
  measure("newest page", [&](int) -> const std::string& { return cursors.front(); });
  measure("random page", [&](int) -> const std::string& { return cursors[pickRng() % cursors.size()]; });
  std::printf("localCopy checks: %d\n", checks);

  history.wipe();
  if (removeDir) std::filesystem::remove_all(dir);
  return 0;
}
