#pragma once
// LocalHistory: the open local history of the active account — its key, the cipher of the
// current scope (the account, or one room after forRoom), the store file and the session token
// the page uses to read it while offline.
//
// Copies share the key, the store and what is derived from the key (the keyed digest and the
// buckets and boxes of the rooms met so far): wipe() on any copy wipes the key and forgets the
// derived state for all of them. Used only under the Client's mutex.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/client/history/history_keys.hpp"
#include "core/client/history/history_store.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"

namespace mervik {

class FileSession;

// The root bucket of account-level records and the key of the roster state in it.
inline constexpr std::string_view kHistoryAccountBucket = "v1";
inline constexpr std::string_view kHistoryStateKey = "state";

// What the history key yields again and again, kept between events (local_history.cpp).
struct HistoryDerivations;

struct LocalHistory {
  std::shared_ptr<SecretBytes> key;            // the 32-byte history key
  std::shared_ptr<const HistoryBox> box;       // the account box, or a room box after forRoom
  std::shared_ptr<HistoryStore> db;            // null until the file is opened
  std::string server;                          // the server URL the file belongs to
  std::string session;                         // 26-character local session token
  std::shared_ptr<FileSession> files;          // the local file session over the attachment folder, once the file is open
  std::shared_ptr<HistoryDerivations> derived;  // made with the key by newLocalHistory; none: derived afresh each time

  // HMAC-SHA-256 of `text` under the history key.
  Bytes digest(std::string_view text) const;
  // HistoryDir / hex(digest(server ‖ 0 ‖ account)) ".db".
  std::filesystem::path path(const std::filesystem::path& historyDir, std::string_view serverURL,
                             std::string_view account) const;
  // The root bucket name of room `room`: digest("room:" + room).
  Bytes roomBucket(std::string_view room) const;
  // A copy whose box is the room box of `room`.
  LocalHistory forRoom(std::string_view room) const;

  // Seals `record` as JSON under the current box with `key` as associated data and stores it.
  [[nodiscard]] Result<void> put(HistoryWriteTx& tx, ByteView bucket, ByteView key, const boost::json::value& record) const;
  // The same for an object, without first copying it into a value.
  [[nodiscard]] Result<void> put(HistoryWriteTx& tx, ByteView bucket, ByteView key, const boost::json::object& record) const;
  // The object under `key`; nullopt when the bucket or key is absent; errHistoryUnavailable when
  // the value does not open, is not JSON or is null.
  [[nodiscard]] Result<std::optional<boost::json::value>> get(HistoryReadTx& tx, ByteView bucket, ByteView key) const;

  // Closes the store and overwrites the key with zeros.
  void wipe();
};

// A history with `key` (32 bytes, taken over), the account box and a fresh session; no file.
LocalHistory newLocalHistory(SecretBytes key);

}  // namespace mervik
