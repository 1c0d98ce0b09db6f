#pragma once
// The page's view of the saved accounts: one entry per account, in the order the account list
// shows them.

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/client/accounts/accounts.hpp"

namespace mervik {

struct AccountInfo {
  std::string ID;
  std::string Name;
  std::string Avatar;             // left out of the JSON when empty
  bool Active = false;            // this window's active account
  bool Protected = false;         // PIN-protected (mobile: has a local PIN)
  bool Locked = false;            // active and waiting for its PIN
  bool Expired = false;           // needs a new sign-in
  bool InUse = false;             // not active here and held by another window
  bool HasLocalHistory = false;   // left out when false
  bool PINSetupRequired = false;  // mobile only; left out when false

  bool operator==(const AccountInfo&) const = default;
};

// Whether another window holds the account with this id.
using AccountInUseQuery = std::function<bool(const std::string& accountId)>;

// The device kind whose accounts keep a local PIN ("desktop" is the other).
inline constexpr std::string_view kMobileDevice = "mobile";

// One entry per saved account of `accounts` (its Active names the active account): the active
// account first, then by name and, for equal names, by id, both in ascending byte order.
// `locked` says the client waits for the active account's PIN. `inUse` is asked for every
// account except the active one; an empty query answers no. For the device kind "mobile",
// Protected is whether a local PIN is set, PINSetupRequired is the record's Protected, and
// Expired is also set for a protected record.
std::vector<AccountInfo> accountInfoList(const accountStore& accounts, bool locked, const AccountInUseQuery& inUse,
                                         std::string_view device);

// The JSON object the page reads for one entry, keys in their fixed order with the omissions.
boost::json::object accountInfoJson(const AccountInfo& info);
boost::json::array accountInfoListJson(const std::vector<AccountInfo>& list);

}  // namespace mervik
