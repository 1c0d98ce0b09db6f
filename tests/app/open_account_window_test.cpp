/*
 * Stores accounts, starts a real child process and checks what the caller of openAccountWindow
 * gets back. The first test runs the Mervik executable itself: SharedUser writes the accounts
 * through its token store, then hands its fake folders to the child as environment variables, so
 * both processes see the same files and locks. The second test replaces the executable with small
 * shell scripts, to cover children that answer badly, late or not at all. Accounts have to be
 * saved before a window is opened, because the child looks its account up in the stored text.
 */
#include "app/open_account_window.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/desktop_account_store.hpp"
#include "platform/linux/child_process.hpp"
#include "platform/linux/data_protection.hpp"
#include "platform/linux/user_store.hpp"
#include "support/platform_fakes.hpp"
#include "support/temp_dir.hpp"

namespace mervik {
namespace {

using namespace std::chrono_literals;

// The accounts are stored under this text and the child receives it as MERVIK_WEB_ORIGIN. The two
// have to match, or the child would look under another name and report the account as not found.
const std::string kOrigin = "http://127.0.0.1:9";

// A user's folders shared by this test and the window processes it opens.
struct SharedUser {
  test::FakeFolders folders;
  std::shared_ptr<TokenStore> tokens;
  DesktopWindowDeps deps;

  // The token store is built first because the window dependencies are made from it.
  SharedUser() {
    LinuxDataProtectionOptions protection;
    protection.keyFile = folders.config() / "Mervik" / ".user-key";
    protection.useKeyring = false;
    tokens = std::make_shared<TokenStore>(linuxUserStore(folders), linuxDataProtection(protection));
    deps = desktopWindowDeps(folders, tokens).value();
  }

  std::vector<std::pair<std::string, std::string>> environment() const {
    return {{"HOME", folders.home().string()},
            {"XDG_CONFIG_HOME", folders.config().string()},
            {"XDG_CACHE_HOME", folders.cache().string()},
            {"XDG_DATA_HOME", folders.data().string()},
            {"XDG_RUNTIME_DIR", folders.runtime()->string()},
            {"MERVIK_WEB_ORIGIN", kOrigin},
            // The child answers its opener, then finds no display and ends: no window opens.
            {"DISPLAY", ""},
            {"WAYLAND_DISPLAY", ""},
            // No keyring in tests: the blob written here names the key file anyway.
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}};
  }

  // Each character is one account id, so "ab" saves the accounts "a" and "b" in a single stored
  // value. The assertion returns from this helper only; the calling test goes on after a failure.
  void saveAccounts(const std::string& ids) {
    accountStore store;
    for (char id : ids) {
      auto& record = store.Accounts[std::string(1, id)];
      record.Name = "N";
      record.Token = "T";
    }
    ASSERT_TRUE(tokens->storeToken(kOrigin, accountStoreJson(store)).has_value());
  }

  desktopAccountStore store() const {
    return desktopAccountStore(kOrigin, accountObjectPrefix(deps.userId, kOrigin), deps.locks, tokens);
  }
};

Result<void> openWindow(SharedUser& user, const std::string& id) {
  auto launcher = linuxProcessLauncher();
  return openAccountWindow(*launcher, MERVIK_EXECUTABLE, id, 10s, user.environment());
}

TEST(OpenAccountWindow, TheChildAnswersForItsAccount) {
  SharedUser user;
  user.saveAccounts("ab");

  // "a" is open in this window: the child cannot claim it.
  auto store = user.store();
  // The claim is held until it is called as a function further down, which gives the account back.
  auto claim = store.Claim("a");
  ASSERT_TRUE(claim.has_value());
  auto held = openWindow(user, "a");
  ASSERT_FALSE(held.has_value());
  EXPECT_EQ(held.error().text(), "Аккаунт уже открыт в другом окне");

  auto missing = openWindow(user, "z");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "Аккаунт не найден");

  // This succeeds while "a" is still claimed, so a claim blocks one account and not the whole
  // store.
  EXPECT_TRUE(openWindow(user, "b").has_value());

  // Once released here, "a" can be opened elsewhere.
  (*claim)();
  EXPECT_TRUE(openWindow(user, "a").has_value());
}

TEST(OpenAccountWindow, ChildrenThatDoNotConfirm) {
  test::TempDir dir;
  struct Case {
    const char* script;
    std::chrono::milliseconds wait;
    const char* error;
  };
  // A line printed by the child becomes the error text. A child that ends with no output, or with
  // OK and no newline, counts as not started even though its exit status is 0. Only the sleeping
  // child reaches its time limit.
  const Case cases[] = {
      {"echo 'Что-то пошло не так'", 5s, "Что-то пошло не так"},
      {"exit 0", 5s, "Не удалось запустить новое окно"},
      {"printf 'OK'", 5s, "Не удалось запустить новое окно"},
      {"sleep 3", 300ms, "Новое окно не подтвердило запуск"},
  };
  auto launcher = linuxProcessLauncher();
  int n = 0;
  for (const auto& c : cases) {
    auto path = dir.write("child" + std::to_string(n++) + ".sh", toBytes(std::string("#!/bin/sh\n") + c.script + "\n"));
    ASSERT_TRUE(path.has_value());
    // The script is launched directly as a program, so it needs the execute bit.
    ASSERT_EQ(::chmod(path->c_str(), 0700), 0);
    auto started = std::chrono::steady_clock::now();
    auto result = openAccountWindow(*launcher, *path, "acc", c.wait);
    ASSERT_FALSE(result.has_value()) << c.script;
    EXPECT_EQ(result.error().text(), c.error) << c.script;
    // For the sleeping child the bound is 300 ms + 2 s = 2.3 s, less than its 3 s sleep, so an
    // opener that waited for the child to end would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, c.wait + 2s) << c.script;
  }

  // /bin/true prints nothing, like the "exit 0" case, but the text expected here is a different
  // one: it comes from the empty id and not from the child's silence.
  auto none = openAccountWindow(*launcher, "/bin/true", "");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text(), "Выберите аккаунт");
}

}  // namespace
}  // namespace mervik
