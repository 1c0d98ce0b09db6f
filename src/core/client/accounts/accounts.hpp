#pragma once
// Saved accounts: the records kept for one website origin, and their stored JSON form.

#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace mervik {

// The id of an account carried over from the old single-token store.
inline constexpr const char* kLegacyAccountID = "_legacy";

struct savedAccount {
  std::string Name;
  std::string Token;
  std::string Avatar;  // standard Base64 of a JPEG; left out of the JSON when empty
  bool Protected = false;
  bool Expired = false;
  std::int64_t OfflineFailures = 0;    // left out when 0
  std::int64_t OfflineRetryAfter = 0;  // Unix seconds; left out when 0
  std::string HistoryKey;              // left out when empty
  std::optional<boost::json::value> LocalPIN;  // mobile only; left out when absent

  bool operator==(const savedAccount&) const = default;
};

struct accountStore {
  std::string Active;
  std::map<std::string, savedAccount> Accounts;  // ordered by id, as the JSON form writes them

  bool operator==(const accountStore&) const = default;
};

// Reads a stored text: empty → no accounts; "{…}" → the JSON store (broken JSON or missing
// "Accounts" → no accounts); anything else → the old bare token as the active "_legacy" account.
accountStore restoreAccounts(const std::string& text);

// The JSON text of a store, members in their fixed order and omissions applied.
std::string accountStoreJson(const accountStore& store);

}  // namespace mervik
