/*
 * Stores JSON records encrypted in a local key-value database, with file and bucket names derived
 * from one secret key by HMAC, so they do not show the server, account or room. newLocalHistory
 * sets up the key and cipher, forRoom gives a copy that seals with a room's own key, and put and
 * get use the cipher of the object they are called on.
 */
#include "core/client/local_history.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "util/crypto/hmac.hpp"
#include "util/hex.hpp"
#include "util/random.hpp"

namespace mervik {

Bytes LocalHistory::digest(std::string_view text) const { return hmacSha256(key->view(), asBytes(text)); }

std::filesystem::path LocalHistory::path(const std::filesystem::path& historyDir, std::string_view serverURL,
                                         std::string_view account) const {
  std::string name(serverURL);
  // The NUL keeps the two parts apart, so "ab" with "c" and "a" with "bc" give different file
  // names.
  name.push_back('\0');
  name.append(account);
  return historyDir / (hexEncode(digest(name)) + ".db");
}

Bytes LocalHistory::roomBucket(std::string_view room) const { return digest("room:" + std::string(room)); }

LocalHistory LocalHistory::forRoom(std::string_view room) const {
  LocalHistory copy = *this;
  // The "encryption:" prefix keeps this key different from the bucket name, an HMAC of "room:"
  // under the same key.
  SecretBytes roomKey(hmacSha256(key->view(), asBytes("encryption:" + std::string(room))));
  copy.box = std::make_shared<const AesGcm>(historyBox(roomKey.view()));
  return copy;
}

Result<void> LocalHistory::put(HistoryWriteTx& tx, ByteView bucket, ByteView key, const boost::json::value& record) const {
  const std::string json = boost::json::serialize(record);
  return tx.put(bucket, key, box->seal(asBytes(json), key));
}

Result<std::optional<boost::json::value>> LocalHistory::get(HistoryReadTx& tx, ByteView bucket, ByteView key) const {
  auto stored = tx.get(bucket, key);
  if (!stored) return fail(stored.error());
  // A missing record is a success with no value; one that cannot be decrypted or parsed is an
  // error.
  if (!*stored) return std::optional<boost::json::value>{};
  auto opened = box->open(**stored, key);
  if (!opened) return fail(errHistoryUnavailable);
  boost::system::error_code ec;
  boost::json::value value = boost::json::parse(asText(*opened), ec);
  if (ec || value.is_null()) return fail(errHistoryUnavailable);
  return std::optional<boost::json::value>(std::move(value));
}

void LocalHistory::wipe() {
  if (db) db->close();
  db.reset();
  // Copies made by forRoom share this key, so it is cleared for them too.
  if (key) mervik::wipe(key->span());
}

LocalHistory newLocalHistory(SecretBytes key) {
  LocalHistory history;
  history.key = std::make_shared<SecretBytes>(std::move(key));
  history.box = std::make_shared<const AesGcm>(historyBox(history.key->view()));
  history.session = randomId();
  return history;
}

}  // namespace mervik
