/*
 * Turns saved account records into entries for display, and those entries into JSON. The list
 * builder fills one entry per record and sorts only after all are filled, because the order
 * depends on the Active flag computed along the way. The JSON functions read nothing but finished
 * entries, so a record's token and history key never reach their output.
 */
#include "core/client/accounts/account_info.hpp"

#include <algorithm>

namespace mervik {

std::vector<AccountInfo> accountInfoList(const accountStore& accounts, bool locked, const AccountInUseQuery& inUse,
                                         std::string_view device) {
  const bool mobile = device == kMobileDevice;
  std::vector<AccountInfo> list;
  list.reserve(accounts.Accounts.size());
  for (const auto& [id, record] : accounts.Accounts) {
    AccountInfo info;
    info.ID = id;
    info.Name = record.Name;
    info.Avatar = record.Avatar;
    // Without the empty check, a record stored under the id "" would count as active whenever no
    // account is.
    info.Active = !accounts.Active.empty() && id == accounts.Active;
    info.Locked = info.Active && locked;
    // The order of the tests matters: calling an empty std::function would throw.
    info.InUse = !info.Active && inUse && inUse(id);
    info.HasLocalHistory = !record.HistoryKey.empty();
    if (mobile) {
      info.Protected = record.LocalPIN.has_value() && !record.LocalPIN->is_null();
      info.PINSetupRequired = record.Protected;
      // A protected record without a local PIN thus gives Protected false, but PINSetupRequired
      // and Expired both true.
      info.Expired = record.Expired || record.Protected;
    } else {
      info.Protected = record.Protected;
      info.Expired = record.Expired;
    }
    list.push_back(std::move(info));
  }
  // std::string compares its characters as unsigned bytes, which is the order the list uses.
  std::sort(list.begin(), list.end(), [](const AccountInfo& a, const AccountInfo& b) {
    if (a.Active != b.Active) return a.Active;
    if (a.Name != b.Name) return a.Name < b.Name;
    // Ids are unique map keys, so this last step leaves no ties and the order is the same on every
    // call.
    return a.ID < b.ID;
  });
  return list;
}

boost::json::object accountInfoJson(const AccountInfo& info) {
  boost::json::object o;
  o["id"] = info.ID;
  o["name"] = info.Name;
  if (!info.Avatar.empty()) o["avatar"] = info.Avatar;
  o["active"] = info.Active;
  o["protected"] = info.Protected;
  o["locked"] = info.Locked;
  o["expired"] = info.Expired;
  o["inUse"] = info.InUse;
  if (info.HasLocalHistory) o["hasLocalHistory"] = true;
  if (info.PINSetupRequired) o["pinSetupRequired"] = true;
  return o;
}

boost::json::array accountInfoListJson(const std::vector<AccountInfo>& list) {
  boost::json::array out;
  out.reserve(list.size());
  for (const auto& info : list) out.push_back(accountInfoJson(info));
  return out;
}

}  // namespace mervik
