/*
 * Checks how the desktop entry that starts Mervik at login is written, read back and removed,
 * using the real file system under a temporary config folder. The entry file is the only state
 * that writeAutostart and readAutostart share, so a test either writes through the first and reads
 * through the second, or puts a file in place itself and reads that. The remaining checks look at
 * the exact text and mode of the file, and at the error texts when its name is blocked.
 */
#include "app/autostart.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.hpp"

namespace mervik {
namespace {

namespace fs = std::filesystem;

// Views the string's bytes without copying, so `text` must outlive the result.
ByteView bytesOf(const std::string& text) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// The order of a directory listing is unspecified, so comparing the result with a list is sound
// only for a single name. A missing folder makes the iterator throw.
std::vector<std::string> folderNames(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename().string());
  return out;
}

// The paths hold characters that have a meaning in an Exec line: spaces, quotes, backslashes,
// percent signs, dollar signs and backticks. Each is tried with and without the tray flag, since
// the flag has to be found behind the quoted path.
TEST(Autostart, EntriesRoundTripForAwkwardPaths) {
  const char* executables[] = {
      "/usr/bin/mervik",
      "/home/a b/Mervik App/mervik",
      "/home/u/say \"hi\"/mervik",
      "/home/u/back\\slash/mervik",
      "/home/u/100%/mervik",
      "/home/Юля/Программы/Мервик",
      "/home/u/$HOME `x` it's/mervik",
  };
  for (const char* exe : executables) {
    for (bool inTray : {false, true}) {
      test::TempDir config;
      ASSERT_TRUE(writeAutostart(config.path(), exe, true, inTray)) << exe;
      auto read = readAutostart(config.path());
      ASSERT_TRUE(read) << exe << ": " << read.error().text();
      EXPECT_TRUE(read->enabled) << exe;
      EXPECT_EQ(read->inTray, inTray) << exe;
      // Nothing but the entry is left behind.
      EXPECT_EQ(folderNames(config.path() / "autostart"), std::vector<std::string>{"mervik.desktop"});
    }
  }
}

TEST(Autostart, TheEntryIsAValidDesktopEntry) {
  test::TempDir config;
  ASSERT_TRUE(writeAutostart(config.path(), "/home/a b/mervik", true, true));
  auto text = config.read("autostart/mervik.desktop");
  ASSERT_TRUE(text);
  EXPECT_EQ(std::string(text->begin(), text->end()),
            "[Desktop Entry]\nType=Application\nName=Mervik\nExec=\"/home/a b/mervik\" --autostart-in-tray\n"
            "Terminal=false\nX-GNOME-Autostart-enabled=true\n");
  struct stat st {};
  ASSERT_EQ(::stat(autostartEntryPath(config.path()).c_str(), &st), 0);
  // umask can only be read by setting it, so it is zero for a moment and put back on the next
  // line. It belongs to the whole process: a file created by another thread in between would get
  // the wrong mode.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // The entry gets 0644 less what the umask takes away: 022 leaves 0644, 077 leaves 0600.
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
}

TEST(Autostart, SwitchingOffRemovesTheEntry) {
  test::TempDir config;
  // Nothing set: reads off, and switching off succeeds.
  auto none = readAutostart(config.path());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->enabled);
  // Switching off what was never on is a success, and the tray choice has no effect on it.
  EXPECT_TRUE(writeAutostart(config.path(), "/usr/bin/mervik", false, true));
  ASSERT_TRUE(writeAutostart(config.path(), "/usr/bin/mervik", true, false));
  ASSERT_TRUE(writeAutostart(config.path(), "/usr/bin/mervik", false, false));
  EXPECT_FALSE(fs::exists(autostartEntryPath(config.path())));
  auto off = readAutostart(config.path());
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->enabled);
  EXPECT_FALSE(off->inTray);
}

TEST(Autostart, EntriesWrittenElsewhereAreRead) {
  // The tray flag is recognised as the last argument, alone or after the update restart arguments.
  // Ahead of the program or followed by "--verbose" it does not count, yet the entry still reads
  // as enabled.
  const struct {
    const char* name;
    std::string text;
    bool enabled, inTray;
    const char* error;  // a failure's beginning; nullptr: read
  } cases[] = {
      {"plain", "[Desktop Entry]\nExec=/x/mervik\n", true, false, nullptr},
      {"in tray", "[Desktop Entry]\nExec=/x/mervik --autostart-in-tray\n", true, true, nullptr},
      {"other arguments", "[Desktop Entry]\nExec=/x/mervik --autostart-in-tray --verbose\n", true, false, nullptr},
      {"flag first", "[Desktop Entry]\nExec=--autostart-in-tray /x/mervik\n", true, false, nullptr},
      {"update restart", "[Desktop Entry]\nExec=/x/mervik --restart-update-window primary acc-1 --autostart-in-tray\n",
       true, true, nullptr},
      {"restart without tray", "[Desktop Entry]\nExec=/x/mervik --restart-update-window primary acc-1 x\n", true, false,
       nullptr},
      {"hidden", "[Desktop Entry]\nExec=/x/mervik\nHidden=true\n", false, false, nullptr},
      {"switched off in GNOME", "[Desktop Entry]\nExec=/x/mervik\nX-GNOME-Autostart-enabled=false\n", false, false,
       nullptr},
      {"no command", "[Desktop Entry]\nName=Mervik\n", false, false, nullptr},
      {"empty command", "[Desktop Entry]\nExec=\n", false, false, nullptr},
      {"another group", "[Desktop Action]\nExec=/x/mervik\n", false, false, nullptr},
      {"broken quoting", "[Desktop Entry]\nExec=\"/x/mervik\n", false, false, "Не удалось прочитать команду автозапуска: "},
  };
  for (const auto& c : cases) {
    test::TempDir config;
    // Written directly, past writeAutostart, to stand for an entry that some other program made or
    // changed.
    ASSERT_TRUE(config.write("autostart/mervik.desktop", bytesOf(c.text)));
    auto read = readAutostart(config.path());
    if (c.error) {
      ASSERT_FALSE(read) << c.name;
      // Only the beginning is fixed; what follows the colon is the detail of the failure.
      EXPECT_TRUE(read.error().text().starts_with(c.error)) << c.name << ": " << read.error().text();
      // A failed read holds no value, so the checks below must not be reached.
      continue;
    }
    ASSERT_TRUE(read) << c.name << ": " << read.error().text();
    EXPECT_EQ(read->enabled, c.enabled) << c.name;
    EXPECT_EQ(read->inTray, c.inTray) << c.name;
  }
}

TEST(Autostart, FailuresSayWhatFailed) {
  test::TempDir config;
  // The entry's name taken by a folder: it can be neither read nor replaced nor removed.
  fs::create_directories(autostartEntryPath(config.path()) / "inside");
  auto read = readAutostart(config.path());
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().text().starts_with("Не удалось прочитать настройки автозапуска: ")) << read.error().text();
  auto set = writeAutostart(config.path(), "/usr/bin/mervik", true, false);
  ASSERT_FALSE(set);
  EXPECT_TRUE(set.error().text().starts_with("Не удалось настроить автозапуск: ")) << set.error().text();
  auto unset = writeAutostart(config.path(), "/usr/bin/mervik", false, false);
  ASSERT_FALSE(unset);
  EXPECT_TRUE(unset.error().text().starts_with("Не удалось отключить автозапуск: ")) << unset.error().text();
  // The folder is untouched and no side file stayed.
  EXPECT_TRUE(fs::is_directory(autostartEntryPath(config.path()) / "inside"));
  // The blocking folder itself is the one name left, so a failed write has cleaned up after
  // itself.
  EXPECT_EQ(folderNames(config.path() / "autostart"), std::vector<std::string>{"mervik.desktop"});

  // The entry's name is still blocked here, but the error is about the path: a relative program
  // path is refused ahead of any trouble with the file.
  auto relative = writeAutostart(config.path(), "mervik", true, false);
  ASSERT_FALSE(relative);
  EXPECT_TRUE(relative.error().text().starts_with("Не удалось определить путь к Mervik: "));
}

}  // namespace
}  // namespace mervik
