#include "core/client/history/local_history.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <map>
#include <mutex>
#include <optional>

#include "core/client/connection/server_event.hpp"
#include "util/crypto/hmac.hpp"
#include "util/hex.hpp"
#include "util/random.hpp"

namespace mervik {

// The keyed digest and, per room, its bucket name and box: derived once per key instead of once
// per event (each takes HMAC computations and a cipher set-up). Guarded by `mu`, since copies of
// a LocalHistory share it.
struct HistoryDerivations {
  struct Room {
    std::optional<Bytes> bucket;            // digest("room:" + room)
    std::shared_ptr<const HistoryBox> box;  // keyed with digest("encryption:" + room)
  };
  // A roster far larger than any real one only costs a fresh start of the table.
  static constexpr std::size_t kMaxRooms = 1024;

  explicit HistoryDerivations(const SecretBytes* forKey) : key(forKey) {}

  std::mutex mu;
  const SecretBytes* key;          // the key everything here comes from
  std::optional<HmacSha256> hmac;  // keyed with *key, restarted after every tag
  std::map<std::string, Room, std::less<>> rooms;

  // HMAC-SHA-256 under *key of prefix ‖ text; `mu` held.
  Bytes digestLocked(std::string_view prefix, std::string_view text) {
    if (!hmac) hmac.emplace(key->view());
    return hmac->update(asBytes(prefix)).update(asBytes(text)).finish();
  }

  Room& roomLocked(std::string_view room) {
    if (auto found = rooms.find(room); found != rooms.end()) return found->second;
    if (rooms.size() >= kMaxRooms) rooms.clear();
    return rooms.emplace(std::string(room), Room{}).first->second;
  }
};

namespace {

// The derived state that belongs to `history`'s key, or null when values must be derived afresh.
HistoryDerivations* derivationsOf(const LocalHistory& history) {
  return history.derived && history.derived->key == history.key.get() ? history.derived.get() : nullptr;
}

}  // namespace

Bytes LocalHistory::digest(std::string_view text) const {
  HistoryDerivations* derivations = derivationsOf(*this);
  if (!derivations) return hmacSha256(key->view(), asBytes(text));
  std::lock_guard lock(derivations->mu);
  return derivations->digestLocked("", text);
}

std::filesystem::path LocalHistory::path(const std::filesystem::path& historyDir, std::string_view serverURL,
                                         std::string_view account) const {
  std::string name(serverURL);
  name.push_back('\0');
  name.append(account);
  return historyDir / (hexEncode(digest(name)) + ".db");
}

Bytes LocalHistory::roomBucket(std::string_view room) const {
  HistoryDerivations* derivations = derivationsOf(*this);
  if (!derivations) return digest("room:" + std::string(room));
  std::lock_guard lock(derivations->mu);
  HistoryDerivations::Room& memo = derivations->roomLocked(room);
  if (!memo.bucket) memo.bucket = derivations->digestLocked("room:", room);
  return *memo.bucket;
}

LocalHistory LocalHistory::forRoom(std::string_view room) const {
  LocalHistory copy = *this;
  HistoryDerivations* derivations = derivationsOf(*this);
  if (!derivations) {
    SecretBytes roomKey(hmacSha256(key->view(), asBytes("encryption:" + std::string(room))));
    copy.box = std::make_shared<const HistoryBox>(historyBox(roomKey.view()));
    return copy;
  }
  std::lock_guard lock(derivations->mu);
  HistoryDerivations::Room& memo = derivations->roomLocked(room);
  if (!memo.box) {
    SecretBytes roomKey(derivations->digestLocked("encryption:", room));
    memo.box = std::make_shared<const HistoryBox>(historyBox(roomKey.view()));
  }
  copy.box = memo.box;
  return copy;
}

Result<void> LocalHistory::put(HistoryWriteTx& tx, ByteView bucket, ByteView key, const boost::json::value& record) const {
  const std::string json = boost::json::serialize(record);
  return tx.put(bucket, key, box->seal(asBytes(json), key));
}

Result<void> LocalHistory::put(HistoryWriteTx& tx, ByteView bucket, ByteView key, const boost::json::object& record) const {
  const std::string json = boost::json::serialize(record);
  return tx.put(bucket, key, box->seal(asBytes(json), key));
}

Result<std::optional<boost::json::value>> LocalHistory::get(HistoryReadTx& tx, ByteView bucket, ByteView key) const {
  auto stored = tx.get(bucket, key);
  if (!stored) return fail(stored.error());
  if (!*stored) return std::optional<boost::json::value>{};
  auto opened = box->open(**stored, key);
  if (!opened) return fail(errHistoryUnavailable);
  boost::system::error_code ec;
  // Records are parts of server events, which may nest this deep.
  boost::json::parse_options options;
  options.max_depth = kServerEventLimits.maxDepth;
  boost::json::value value = boost::json::parse(asText(*opened), ec, {}, options);
  if (ec || value.is_null()) return fail(errHistoryUnavailable);
  return std::optional<boost::json::value>(std::move(value));
}

void LocalHistory::wipe() {
  if (db) db->close();
  db.reset();
  if (key) mervik::wipe(key->span());
  if (derived) {
    // The keyed HMAC and the room boxes hold key material of their own.
    std::lock_guard lock(derived->mu);
    derived->hmac.reset();
    derived->rooms.clear();
  }
}

LocalHistory newLocalHistory(SecretBytes key) {
  LocalHistory history;
  history.key = std::make_shared<SecretBytes>(std::move(key));
  history.box = std::make_shared<const HistoryBox>(historyBox(history.key->view()));
  history.derived = std::make_shared<HistoryDerivations>(history.key.get());
  history.session = randomId();
  return history;
}

}  // namespace mervik
