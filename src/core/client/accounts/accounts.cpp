/*
 * Converts between the stored account text and the in-memory store. Reading looks at the first
 * character to tell a JSON store from a bare token, then builds the records one at a time. Writing
 * leaves out optional members that hold their default, and reading puts the same default back for
 * a missing member, so the two conversion helpers must be changed together.
 */
#include "core/client/accounts/accounts.hpp"

#include <boost/json/object.hpp>

#include "util/json.hpp"

namespace mervik {
namespace {

// Field names are matched without regard to letter case, as the stored form has always been read.
savedAccount accountFromJson(const boost::json::object& o) {
  savedAccount a;
  a.Name = std::string(memberString(o, "Name").value_or(""));
  a.Token = std::string(memberString(o, "Token").value_or(""));
  a.Avatar = std::string(memberString(o, "Avatar").value_or(""));
  a.Protected = memberBool(o, "Protected").value_or(false);
  a.Expired = memberBool(o, "Expired").value_or(false);
  a.OfflineFailures = memberInt64(o, "OfflineFailures").value_or(0);
  a.OfflineRetryAfter = memberInt64(o, "OfflineRetryAfter").value_or(0);
  a.HistoryKey = std::string(memberString(o, "HistoryKey").value_or(""));
  // A JSON null is treated like a missing PIN, so the optional stays empty; any other value is
  // kept as it is, without a check of its shape.
  if (const auto* pin = findMemberFold(o, "LocalPIN"); pin != nullptr && !pin->is_null()) a.LocalPIN = *pin;
  return a;
}

boost::json::object accountToJson(const savedAccount& a) {
  boost::json::object o;
  o["Name"] = a.Name;
  o["Token"] = a.Token;
  if (!a.Avatar.empty()) o["Avatar"] = a.Avatar;
  o["Protected"] = a.Protected;
  o["Expired"] = a.Expired;
  if (a.OfflineFailures != 0) o["OfflineFailures"] = a.OfflineFailures;
  if (a.OfflineRetryAfter != 0) o["OfflineRetryAfter"] = a.OfflineRetryAfter;
  if (!a.HistoryKey.empty()) o["HistoryKey"] = a.HistoryKey;
  if (a.LocalPIN) o["LocalPIN"] = *a.LocalPIN;
  return o;
}

}  // namespace

accountStore restoreAccounts(const std::string& text) {
  accountStore store;
  if (text.empty()) return store;
  // Only the very first character counts: "{}" is parsed as JSON, while " {}" with a leading space
  // becomes a token.
  if (text.front() != '{') {
    store.Active = kLegacyAccountID;
    store.Accounts[kLegacyAccountID].Token = text;
    return store;
  }
  auto parsed = parseJson(text);
  if (!parsed || !parsed->is_object()) return store;
  const auto& root = parsed->get_object();
  const auto* accounts = memberObject(root, "Accounts");
  if (accounts == nullptr) return store;
  // Records are gathered in a second store, so a bad one found late can still return the untouched
  // empty store instead of the first few accounts.
  accountStore out;
  for (const auto& [id, value] : *accounts) {
    if (value.is_null()) {
      // A null record keeps its id and gets default fields.
      out.Accounts[std::string(id)] = savedAccount{};
      continue;
    }
    // A record of the wrong shape makes the whole text unreadable, like any decoding failure.
    if (!value.is_object()) return store;
    out.Accounts[std::string(id)] = accountFromJson(value.get_object());
  }
  // The active id is not checked against the records, so callers must expect one that has no
  // record.
  out.Active = std::string(memberString(root, "Active").value_or(""));
  return out;
}

std::string accountStoreJson(const accountStore& store) {
  boost::json::object accounts;
  // The map yields ids in ascending order and the JSON object keeps insertion order, so equal
  // stores produce equal text.
  for (const auto& [id, account] : store.Accounts) accounts[id] = accountToJson(account);
  boost::json::object root;
  root["Active"] = store.Active;
  root["Accounts"] = std::move(accounts);
  return serializeJson(root);
}

}  // namespace mervik
