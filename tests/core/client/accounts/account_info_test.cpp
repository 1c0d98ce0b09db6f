/*
 * Checks how the stored accounts become the list shown to a user, and how that list is written as
 * JSON. accountInfoList takes the store, the locked state, an optional in-use callback and a
 * platform name, and derives the flags of each entry from them. The tests cover the order, then
 * the flags on desktop and mobile, then which JSON keys are left out.
 */
#include "core/client/accounts/account_info.hpp"

#include <gtest/gtest.h>

#include <set>

#include "util/json.hpp"

namespace mervik {
namespace {

// Reduces a list to its IDs so that the order can be compared in one expectation.
std::vector<std::string> ids(const std::vector<AccountInfo>& list) {
  std::vector<std::string> out;
  for (const auto& info : list) out.push_back(info.ID);
  return out;
}

savedAccount named(const std::string& name) {
  savedAccount a;
  a.Name = name;
  return a;
}

TEST(AccountInfoList, Order) {
  accountStore store;
  // "Яна" sorts after every Latin name by bytes; "Ärger" (0xC3…) after "zed" (0x7A…) too.
  store.Accounts["active"] = named("Яна");
  store.Accounts["b2"] = named("Boris");
  store.Accounts["b1"] = named("Boris");
  store.Accounts["a"] = named("anna");
  store.Accounts["c"] = named("Ärger");
  store.Accounts["d"] = named("zed");
  store.Accounts["e"] = named("Zed");
  store.Active = "active";
  // The active account comes first whatever its name. The others follow by the bytes of the name:
  // "Boris", "Zed" (0x5A), "anna" (0x61), "zed" (0x7A), "Ärger" (0xC3). The two accounts named
  // "Boris" are ordered by ID, b1 before b2.
  EXPECT_EQ(ids(accountInfoList(store, false, nullptr, "desktop")),
            (std::vector<std::string>{"active", "b1", "b2", "e", "a", "d", "c"}));

  store.Active = "";
  // Without an active account "Яна" falls back to its place by bytes, which is last, as its first
  // byte is 0xD0.
  EXPECT_EQ(ids(accountInfoList(store, false, nullptr, "desktop")),
            (std::vector<std::string>{"b1", "b2", "e", "a", "d", "c", "active"}));

  EXPECT_TRUE(accountInfoList(accountStore{}, false, nullptr, "desktop").empty());
}

TEST(AccountInfoList, FieldsOnTheDesktop) {
  accountStore store;
  savedAccount active = named("Me");
  active.Avatar = "/9j/4AAQ";
  active.Protected = true;
  active.HistoryKey = "wrapped";
  savedAccount other = named("Other");
  other.Expired = true;
  other.LocalPIN = boost::json::value{{"hash", "x"}};  // ignored on the desktop
  savedAccount free = named("Free");
  store.Accounts = {{"me", active}, {"other", other}, {"free", free}};
  store.Active = "me";

  std::vector<std::string> asked;
  // Records each ID it is asked about and reports all but "free" as in use.
  auto inUse = [&](const std::string& id) {
    asked.push_back(id);
    return id != "free";
  };
  // Only the active entry follows the locked argument; the other two stay unlocked in both rounds.
  for (bool locked : {false, true}) {
    asked.clear();
    auto list = accountInfoList(store, locked, inUse, "desktop");
    ASSERT_EQ(list.size(), 3u);
    // The active account is reported as not in use although the callback would say yes for "me",
    // because it is not asked about it.
    EXPECT_EQ(list[0], (AccountInfo{"me", "Me", "/9j/4AAQ", true, true, locked, false, false, true, false}));
    EXPECT_EQ(list[1], (AccountInfo{"free", "Free", "", false, false, false, false, false, false, false}));
    EXPECT_EQ(list[2], (AccountInfo{"other", "Other", "", false, false, false, true, true, false, false}));
    EXPECT_EQ(std::set<std::string>(asked.begin(), asked.end()), (std::set<std::string>{"free", "other"}))
        << "the active account is never asked about";
  }
}

TEST(AccountInfoList, MobileDerivations) {
  accountStore store;
  savedAccount withPin = named("A");
  withPin.LocalPIN = boost::json::value{{"salt", "s"}};
  savedAccount websitePin = named("B");
  websitePin.Protected = true;
  savedAccount nullPin = named("C");
  // A JSON null has to count as no PIN at all, like a field that was not set.
  nullPin.LocalPIN = boost::json::value(nullptr);
  savedAccount expired = named("D");
  expired.Expired = true;
  store.Accounts = {{"a", withPin}, {"b", websitePin}, {"c", nullPin}, {"d", expired}};

  struct Expect {
    bool protectedFlag, pinSetupRequired, expiredFlag;
  };
  // On mobile the flag comes from the local PIN, so A is protected. B is protected only by its
  // stored flag: it shows as unprotected, needs a PIN to be set up and counts as expired, although
  // its Expired field is not set. On the desktop the stored flags are used as they are and the
  // local PIN is ignored.
  const Expect mobile[] = {{true, false, false}, {false, true, true}, {false, false, false}, {false, false, true}};
  const Expect desktop[] = {{false, false, false}, {true, false, false}, {false, false, false}, {false, false, true}};
  auto mobileList = accountInfoList(store, false, nullptr, "mobile");
  auto desktopList = accountInfoList(store, false, nullptr, "desktop");
  ASSERT_EQ(mobileList.size(), 4u);
  ASSERT_EQ(desktopList.size(), 4u);
  // Names A to D sort in the same order as the expectation tables, so one index serves both lists.
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(mobileList[i].Protected, mobile[i].protectedFlag) << mobileList[i].ID;
    EXPECT_EQ(mobileList[i].PINSetupRequired, mobile[i].pinSetupRequired) << mobileList[i].ID;
    EXPECT_EQ(mobileList[i].Expired, mobile[i].expiredFlag) << mobileList[i].ID;
    EXPECT_EQ(desktopList[i].Protected, desktop[i].protectedFlag) << desktopList[i].ID;
    EXPECT_EQ(desktopList[i].PINSetupRequired, desktop[i].pinSetupRequired) << desktopList[i].ID;
    EXPECT_EQ(desktopList[i].Expired, desktop[i].expiredFlag) << desktopList[i].ID;
  }
}

TEST(AccountInfoJson, KeysAndOmissions) {
  // An empty avatar, no local history and no PIN setup are left out of the JSON. The other five
  // flags are written even when false, and the Cyrillic name is written as plain UTF-8 without
  // escapes.
  AccountInfo bare{"u1", "Имя", "", false, false, false, false, false, false, false};
  EXPECT_EQ(serializeJson(accountInfoJson(bare)),
            R"({"id":"u1","name":"Имя","active":false,"protected":false,"locked":false,"expired":false,"inUse":false})");

  AccountInfo full{"u2", "N", "/9j/", true, true, true, true, true, true, true};
  EXPECT_EQ(serializeJson(accountInfoJson(full)),
            R"({"id":"u2","name":"N","avatar":"/9j/","active":true,"protected":true,"locked":true,"expired":true,)"
            R"("inUse":true,"hasLocalHistory":true,"pinSetupRequired":true})");

  EXPECT_EQ(serializeJson(accountInfoListJson({bare, full})),
            "[" + serializeJson(accountInfoJson(bare)) + "," + serializeJson(accountInfoJson(full)) + "]");
  // An empty list is written as an empty array, not as null.
  EXPECT_EQ(serializeJson(accountInfoListJson({})), "[]");
}

}  // namespace
}  // namespace mervik
