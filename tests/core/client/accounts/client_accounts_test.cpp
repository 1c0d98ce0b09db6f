/*
 * Exercises ClientAccounts directly, without a Client or a network: how it locks, which credential
 * it offers and how it tracks a sign-in in progress. The first test hands a one-record store to
 * restoreLocked, reads the state back, then calls setAccess and reads the credential again. The
 * second passes cancellable contexts to beginLoginLocked and watches which of them become done.
 */
#include "core/client/accounts/client_accounts.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <optional>
#include <string>

namespace mervik {
namespace {

struct LockCase {
  const char* name;
  const char* device;
  bool hasActive;
  bool isProtected;
  std::optional<const char*> localPIN;  // JSON text of the record's local PIN
  bool locked;
  const char* credentialBeforeUnlock;
};

// Whether a client starts locked, and which credential it offers, follow from the active record.
TEST(ClientAccounts, RestoredStoreLocksAndOffersTheCredentialOfTheActiveAccount) {
  const LockCase cases[] = {
      {"plain desktop account", "desktop", true, false, std::nullopt, false, "stored-token"},
      {"protected desktop account", "desktop", true, true, std::nullopt, true, ""},
      {"local PIN counts only on mobile", "desktop", true, false, R"({"hash":"x"})", false, "stored-token"},
      {"mobile account with a local PIN", "mobile", true, false, R"({"hash":"x"})", true, "stored-token"},
      {"mobile account with a null local PIN", "mobile", true, false, "null", false, "stored-token"},
      {"no active account", "desktop", false, true, std::nullopt, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Platform platform;
    platform.Device = c.device;
    const Context ctx = Context::background();
    ClientAccounts accounts(platform, ctx);

    savedAccount record;
    record.Token = "stored-token";
    record.Protected = c.isProtected;
    // The text "null" parses to a JSON null, which must count as having no PIN.
    if (c.localPIN) record.LocalPIN = boost::json::parse(*c.localPIN);
    accountStore store;
    store.Accounts["acc-1"] = record;
    if (c.hasActive) store.Active = "acc-1";
    accounts.restoreLocked(store);

    EXPECT_EQ(accounts.locked(), c.locked);
    EXPECT_EQ(accounts.activeRecord() != nullptr, c.hasActive);
    EXPECT_EQ(accounts.credential(), c.credentialBeforeUnlock);
    accounts.setAccess("access-token");
    // Only a protected account switches to the access token; one locked by its local PIN keeps
    // offering the stored token.
    const std::string unlocked = !c.hasActive ? "" : c.isProtected ? "access-token" : "stored-token";
    EXPECT_EQ(accounts.credential(), unlocked);
  }
}

TEST(ClientAccounts, ANewSignInCancelsTheOneInProgressAndAnEndedOneIsNotCancelled) {
  Platform platform;
  const Context ctx = Context::background();
  ClientAccounts accounts(platform, ctx);

  // Both contexts are siblings under one parent, so cancelling the first cannot reach the second
  // by inheritance.
  const Context first = ctx.withCancel();
  const Context second = ctx.withCancel();
  accounts.beginLoginLocked(first);
  accounts.beginLoginLocked(second);
  EXPECT_TRUE(first.done());
  EXPECT_FALSE(second.done());
  accounts.cancelLoginLocked();
  EXPECT_TRUE(second.done());

  const Context ended = ctx.withCancel();
  accounts.beginLoginLocked(ended);
  // Once ended, the sign-in is forgotten, so the cancel that follows finds nothing to act on.
  accounts.endLoginLocked();
  accounts.cancelLoginLocked();
  EXPECT_FALSE(ended.done());
}

}  // namespace
}  // namespace mervik
