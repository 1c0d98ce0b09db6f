/*
 * Checks that restoreAccounts reads empty text, a bare token and JSON, and that accountStoreJson
 * writes JSON which reads back as an equal store.
 */
#include "core/client/accounts/accounts.hpp"

#include <gtest/gtest.h>

namespace mervik {
namespace {

TEST(RestoreAccounts, StoredForms) {
  EXPECT_TRUE(restoreAccounts("").Accounts.empty());

  auto legacy = restoreAccounts("bare-token");
  EXPECT_EQ(legacy.Active, "_legacy");
  ASSERT_EQ(legacy.Accounts.size(), 1u);
  EXPECT_EQ(legacy.Accounts["_legacy"].Token, "bare-token");

  // These texts begin with a brace, so they must not be taken for bare tokens. A readable active
  // id is dropped as well, since without accounts it names nothing.
  for (const char* broken : {"{", R"({"Active":"a"})", R"({"Active":"a","Accounts":null})", R"({"Accounts":[1]})"}) {
    auto s = restoreAccounts(broken);
    EXPECT_TRUE(s.Accounts.empty()) << broken;
    EXPECT_TRUE(s.Active.empty()) << broken;
  }
}

TEST(RestoreAccounts, JsonRoundTripWithOmissions) {
  accountStore store;
  store.Active = "u1";
  savedAccount first;
  first.Name = "Аня";
  first.Token = "t1";
  first.Protected = true;
  savedAccount second;
  second.Name = "B";
  second.Token = "t0";
  second.Avatar = "/9j/";
  second.OfflineFailures = 2;
  second.OfflineRetryAfter = 1700000000;
  second.HistoryKey = "hk";
  store.Accounts["u1"] = first;
  store.Accounts["u0"] = second;
  // u0 comes first although it was added last, because accounts are ordered by id. Protected and
  // Expired are written even when false, while the avatar, offline fields and history key are left
  // out for u1, which never set them.
  std::string json = accountStoreJson(store);
  EXPECT_EQ(json,
            R"({"Active":"u1","Accounts":{"u0":{"Name":"B","Token":"t0","Avatar":"/9j/","Protected":false,"Expired":false,)"
            R"("OfflineFailures":2,"OfflineRetryAfter":1700000000,"HistoryKey":"hk"},)"
            R"("u1":{"Name":"Аня","Token":"t1","Protected":true,"Expired":false}}})");
  EXPECT_EQ(restoreAccounts(json), store);
  // Field names are read without regard to letter case.
  auto folded = restoreAccounts(R"({"active":"x","accounts":{"x":{"name":"N","token":"T"}}})");
  EXPECT_EQ(folded.Active, "x");
  EXPECT_EQ(folded.Accounts["x"].Token, "T");
}

}  // namespace
}  // namespace mervik
