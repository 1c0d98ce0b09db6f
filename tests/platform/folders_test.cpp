/*
 * Checks how the user's folders are worked out from environment variables, which are passed in as
 * a lookup function so that the process's own environment plays no part. linuxFolders() also
 * consults the password database and the state of the runtime folder on disk, so its tests use a
 * scratch folder with good and bad candidates. userConfigFolder() and userCacheFolder() depend on
 * the lookup alone and may have no answer.
 */
#include "platform/linux/folders.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "support/platform_fakes.hpp"

namespace mervik {
namespace {

namespace fs = std::filesystem;

// The function owns its map, so it stays usable after the argument is gone. A variable set to ""
// is returned as an empty string, not as missing, which the rows with empty XDG values rely on.
EnvLookup lookupIn(std::map<std::string, std::string> env) {
  return [env = std::move(env)](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

std::string passwordHome() {
  // The entry lies in storage that a later call may overwrite, so the folder is copied into a
  // string. No entry gives "", which the caller checks for.
  struct passwd* entry = ::getpwuid(::getuid());
  return entry != nullptr ? entry->pw_dir : "";
}

class FoldersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(scratch_.root() / "run-ok");
    // Set explicitly, because the umask decides the mode of a new folder. This one gets 0700 and
    // run-open gets 0755, so the two differ only in what group and others may do.
    fs::permissions(scratch_.root() / "run-ok", fs::perms::owner_all);
    fs::create_directory(scratch_.root() / "run-open");
    fs::permissions(scratch_.root() / "run-open", fs::perms::owner_all | fs::perms::group_read |
                                                      fs::perms::group_exec | fs::perms::others_read |
                                                      fs::perms::others_exec);
    std::ofstream(scratch_.root() / "run-file") << "not a folder";
  }

  // "@" in a value of the table stands for the scratch folder.
  std::string expand(const std::string& value) const {
    // Only the first "@" is replaced; other values come back unchanged.
    std::string out = value;
    if (auto at = out.find('@'); at != std::string::npos) out.replace(at, 1, scratch_.root().string());
    return out;
  }

  test::FakeFolders scratch_;
};

struct FoldersCase {
  const char* title;
  std::map<std::string, std::string> env;
  // A null config, cache or data stands for the default below the home folder, for rows where that
  // home is known only at run time.
  const char* config;
  const char* cache;
  const char* data;
  const char* runtime;  // nullptr: no runtime folder
  const char* home;     // nullptr: the password database's home
};

TEST_F(FoldersTest, FollowsTheXdgRules) {
  // Order matters for reading the rows: environment first, then config, cache, data, runtime and
  // home. In the normalised row "/x/a/../cache" must come out as "/x/cache", and the slash at the
  // end of HOME must go.
  const FoldersCase cases[] = {
      {"defaults from HOME", {{"HOME", "/home/u"}}, "/home/u/.config", "/home/u/.cache", "/home/u/.local/share",
       nullptr, "/home/u"},
      {"absolute XDG values win",
       {{"HOME", "/home/u"},
        {"XDG_CONFIG_HOME", "/x/conf"},
        {"XDG_CACHE_HOME", "/x/cache"},
        {"XDG_DATA_HOME", "/x/data"},
        {"XDG_RUNTIME_DIR", "@/run-ok"}},
       "/x/conf", "/x/cache", "/x/data", "@/run-ok", "/home/u"},
      {"relative and empty XDG values are ignored",
       {{"HOME", "/home/u"},
        {"XDG_CONFIG_HOME", "conf"},
        {"XDG_CACHE_HOME", "./cache"},
        {"XDG_DATA_HOME", ""},
        {"XDG_RUNTIME_DIR", "run-ok"}},
       "/home/u/.config", "/home/u/.cache", "/home/u/.local/share", nullptr, "/home/u"},
      {"values are normalised",
       {{"HOME", "/home/u/"}, {"XDG_CONFIG_HOME", "/x//conf/"}, {"XDG_CACHE_HOME", "/x/a/../cache"}},
       "/x/conf", "/x/cache", "/home/u/.local/share", nullptr, "/home/u"},
      {"a runtime folder others can read is not used", {{"HOME", "/h"}, {"XDG_RUNTIME_DIR", "@/run-open"}},
       "/h/.config", "/h/.cache", "/h/.local/share", nullptr, "/h"},
      {"a missing runtime folder is not used", {{"HOME", "/h"}, {"XDG_RUNTIME_DIR", "@/run-missing"}}, "/h/.config",
       "/h/.cache", "/h/.local/share", nullptr, "/h"},
      {"a runtime file is not used", {{"HOME", "/h"}, {"XDG_RUNTIME_DIR", "@/run-file"}}, "/h/.config",
       "/h/.cache", "/h/.local/share", nullptr, "/h"},
      {"without HOME the password database names home", {{"XDG_CONFIG_HOME", "/x/conf"}}, "/x/conf", nullptr,
       nullptr, nullptr, nullptr},
      {"a relative HOME is ignored", {{"HOME", "home/u"}}, nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  const std::string pwHome = passwordHome();
  // Without a home in the password database the rows that fall back to it would have nothing to
  // compare with.
  ASSERT_FALSE(pwHome.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    std::map<std::string, std::string> env;
    for (const auto& [key, value] : c.env) env[key] = expand(value);
    auto folders = linuxFolders(lookupIn(env));
    ASSERT_TRUE(folders) << folders.error().text();
    const fs::path home = c.home != nullptr ? fs::path(c.home) : fs::path(pwHome);
    EXPECT_EQ((*folders)->home(), home);
    // Paths compare element by element, so "/x/conf/" and "/x/conf" differ and a value left as
    // given would fail here.
    EXPECT_EQ((*folders)->config(), c.config != nullptr ? fs::path(c.config) : home / ".config");
    EXPECT_EQ((*folders)->cache(), c.cache != nullptr ? fs::path(c.cache) : home / ".cache");
    EXPECT_EQ((*folders)->data(), c.data != nullptr ? fs::path(c.data) : home / ".local/share");
    if (c.runtime != nullptr) {
      EXPECT_EQ((*folders)->runtime(), fs::path(expand(c.runtime)));
    } else {
      EXPECT_EQ((*folders)->runtime(), std::nullopt);
    }
  }
}

// The folders read from the environment alone: no password database, values as given.
TEST(UserFoldersTest, ConfigAndCacheComeFromTheEnvironmentAlone) {
  struct Case {
    const char* title;
    std::map<std::string, std::string> env;
    std::optional<fs::path> config;
    std::optional<fs::path> cache;
  };
  // Unlike linuxFolders(), these keep "/x/conf/" and "/x/a/../cache" untouched. Without a usable
  // HOME a folder has no default, so setting only XDG_CONFIG_HOME gives a config folder but no
  // cache.
  const Case cases[] = {
      {"from HOME", {{"HOME", "/home/u"}}, "/home/u/.config", "/home/u/.cache"},
      {"absolute XDG values win, as given",
       {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/x/conf/"}, {"XDG_CACHE_HOME", "/x/a/../cache"}},
       "/x/conf/", "/x/a/../cache"},
      {"relative and empty XDG values are ignored",
       {{"HOME", "/h"}, {"XDG_CONFIG_HOME", "conf"}, {"XDG_CACHE_HOME", ""}}, "/h/.config", "/h/.cache"},
      {"XDG values without HOME", {{"XDG_CONFIG_HOME", "/x/conf"}}, "/x/conf", std::nullopt},
      {"a relative HOME counts as none", {{"HOME", "home/u"}}, std::nullopt, std::nullopt},
      {"nothing set", {}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(userConfigFolder(lookupIn(c.env)), c.config);
    EXPECT_EQ(userCacheFolder(lookupIn(c.env)), c.cache);
  }
}

TEST_F(FoldersTest, ExecutableIsThisProgramAndNothingIsCreated) {
  // HOME names a folder that does not exist, so creating any default folder below it would make it
  // appear and fail the last check.
  auto folders = linuxFolders(lookupIn({{"HOME", (scratch_.root() / "nohome").string()}}));
  ASSERT_TRUE(folders) << folders.error().text();
  // On Linux this link leads to the running program; canonical() resolves it to the real path.
  EXPECT_EQ((*folders)->executable(), fs::canonical("/proc/self/exe"));
  EXPECT_TRUE((*folders)->executable().is_absolute());
  EXPECT_FALSE(fs::exists(scratch_.root() / "nohome"));
}

}  // namespace
}  // namespace mervik
