// Server events mirrored into the local history, on any bytes: each line of the input is one
// event's text, decoded, admitted and applied to a real store file as the read loop does. No
// event crashes the cache or leaves the store unreadable: after every input the roster state
// and every message record of the rooms the events named open and parse, and the store takes
// a write again; the page's offline reads of the state and of every room's pages answer a
// readable object or "history unavailable", and paging back through a room ends.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "core/client/connection/server_event.hpp"
#include "core/client/history/event_cache.hpp"
#include "core/client/history/history_page.hpp"
#include "core/client/history/history_store.hpp"
#include "core/client/history/local_history.hpp"
#include "util/crypto/secure_memory.hpp"
#include "util/json.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// The scratch folder goes when the fuzzer ends normally (a crash leaves it for a look).
struct RemovedAtExit {
  std::filesystem::path path;
  ~RemovedAtExit() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// Memory-backed when the system has it: the target writes files on every input.
std::filesystem::path scratch() {
  std::error_code ec;
  if (std::filesystem::is_directory("/dev/shm", ec)) return "/dev/shm";
  return std::filesystem::temp_directory_path();
}

mervik::LocalHistory& history() {
  static mervik::LocalHistory made = [] {
    std::string pattern = (scratch() / "mervik-history-fuzz-XXXXXX").string();
    check(::mkdtemp(pattern.data()) != nullptr);
    static const RemovedAtExit cleanup{pattern};
    mervik::LocalHistory h = mervik::newLocalHistory(mervik::SecretBytes(mervik::Bytes(32, 0x42)));
    auto db = mervik::HistoryStore::open(std::filesystem::path(pattern) / "history.db");
    check(db.has_value());
    h.db = *db;
    return h;
  }();
  return made;
}

mervik::ByteView bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Starts every input on an empty store.
void clear(mervik::HistoryStore& db) {
  auto cleared = db.update([](mervik::HistoryWriteTx& tx) -> mervik::Result<void> {
    auto names = tx.bucketNames();
    if (!names) return mervik::fail(names.error());
    for (const auto& name : *names) {
      if (auto removed = tx.deleteBucket(name); !removed) return removed;
    }
    return {};
  });
  check(cleared.has_value());
}

// Everything the events could have stored opens as JSON.
void readBack(const mervik::LocalHistory& h, const std::set<std::string>& rooms) {
  auto read = h.db->view([&](mervik::HistoryReadTx& tx) -> mervik::Result<void> {
    auto state = h.get(tx, bytesOf(mervik::kHistoryAccountBucket), bytesOf(mervik::kHistoryStateKey));
    check(state.has_value());
    if (*state) check((*state)->is_object());
    for (const auto& room : rooms) {
      const auto roomHistory = h.forRoom(room);
      const auto bucket = h.roomBucket(room);
      auto cursor = tx.cursor(bucket);
      check(cursor.has_value());
      if (!*cursor) continue;
      auto entry = (*cursor)->first();
      for (std::size_t n = 0; entry && *entry && n < 100000; ++n) {
        if (mervik::isMessageKey((*entry)->key)) {
          auto message = roomHistory.get(tx, bucket, (*entry)->key);
          check(message.has_value() && *message && (*message)->is_object());
        }
        entry = (*cursor)->next();
      }
      check(entry.has_value());
    }
    return {};
  });
  check(read.has_value());
}

// The page's offline reads: the state, and every room paged back to its start through the
// "before" cursors this gives out, plus one cursor the page made up. Each answer is a readable
// object or errHistoryUnavailable, and the paging ends.
void readPages(const mervik::LocalHistory& h, const std::set<std::string>& rooms, std::string_view madeUp) {
  const mervik::LocalCopyCheck noCopies = [](const std::string&) { return false; };
  mervik::LocalHistoryRequest request{.activeAccount = "account-1", .session = h.session};
  auto state = mervik::readLocalHistory(h, request, noCopies);
  check(state.has_value() || mervik::is(state.error(), mervik::errHistoryUnavailable));
  for (const auto& room : rooms) {
    // An empty room asks for the state, read above.
    if (room.empty()) continue;
    request.room = room;
    std::string before;
    for (int page = 0; page < 1000; ++page) {
      request.before = before;
      auto answer = mervik::readLocalHistory(h, request, noCopies);
      if (!answer) {
        check(mervik::is(answer.error(), mervik::errHistoryUnavailable));
        break;
      }
      check(answer->at("messages").as_array().size() <= mervik::kLocalPageSize);
      const auto* next = answer->if_contains("before");
      if (next == nullptr) break;
      check(next->is_string() && next->get_string() != before);
      before = std::string(next->get_string());
      check(page < 999);
    }
    request.before = madeUp;
    auto odd = mervik::readLocalHistory(h, request, noCopies);
    check(odd.has_value() || mervik::is(odd.error(), mervik::errHistoryUnavailable));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 32768) return 0;
  auto& h = history();
  clear(*h.db);
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string temporaryChat;
  std::set<std::string> rooms;
  std::size_t start = 0;
  for (std::size_t count = 0; start <= input.size() && count < 64; ++count) {
    std::size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view line = input.substr(start, end - start);
    start = end + 1;
    auto parsed = mervik::parseJson(line, mervik::kServerEventLimits);
    if (!parsed || !parsed->is_object()) continue;
    const auto* type = parsed->get_object().if_contains("type");
    if (type == nullptr || !type->is_string()) continue;
    const std::string typeName(type->get_string());
    auto event = mervik::cacheableEvent(typeName, line);
    if (!mervik::cachedEventType(typeName)) check(!event);
    if (!event) continue;
    if (!mervik::admitCachedEvent(typeName, *event, "account-1", temporaryChat)) continue;
    if (const auto* room = event->if_contains("room"); room && room->is_string()) {
      rooms.emplace(room->get_string());
    }
    (void)mervik::applyCachedEvent(h, typeName, *event);
    if (typeName == "state") {
      const auto offline = mervik::offlineState(*event);
      check(mervik::parseJson(mervik::serializeJson(offline), mervik::kServerEventLimits).has_value());
    }
  }
  readBack(h, rooms);
  // The last line doubles as a cursor the page could send.
  const std::string_view lastLine = input.substr(input.rfind('\n') == std::string_view::npos ? 0 : input.rfind('\n') + 1);
  readPages(h, rooms, lastLine);
  return 0;
}
