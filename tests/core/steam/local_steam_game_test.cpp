/*
 * Builds a Steam folder, its registry document and its game manifests in a temporary directory and
 * checks which game name detection reports. detectLocalSteamGame takes the app id, client pid and
 * Steam path from the registry, asks the host whether that pid is the client, and gets the name
 * from the manifest of that app id. findSteamGameName and manifestGameName are also tested alone,
 * for the library search and the manifest rules. Whatever goes wrong on the way gives an empty
 * name, not an error. The last test runs the Linux host against a made-up process directory and
 * then the real one.
 */
#include "core/steam/local_steam_game.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "support/temp_dir.hpp"

namespace mervik {
namespace {

namespace fs = std::filesystem;

ByteView bytesOf(const std::string& text) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// The app id and pid are inserted as they come, so a caller passes "\"440\"" with its quotes for a
// text value or "{ }" to put a block in its place. The Steam path gets its quotes here.
std::string registryText(const std::string& runningAppId, const std::string& pid, const std::string& steamPath) {
  return "\"Registry\"\n{\n\t\"HKCU\"\n\t{\n\t\t\"Software\"\n\t\t{\n\t\t\t\"Valve\"\n\t\t\t{\n\t\t\t\t\"Steam\"\n\t\t\t\t{\n"
         "\t\t\t\t\t\"language\"\t\t\"english\"\n"
         "\t\t\t\t\t\"RunningAppID\"\t\t" + runningAppId + "\n"
         "\t\t\t\t\t\"SteamPath\"\t\t\"" + steamPath + "\"\n"
         "\t\t\t\t\t\"ActiveProcess\"\n\t\t\t\t\t{\n\t\t\t\t\t\t\"pid\"\t\t" + pid + "\n\t\t\t\t\t}\n"
         "\t\t\t\t}\n\t\t\t}\n\t\t}\n\t}\n}\n";
}

// The name goes between the quotes unescaped, so a test that wants a quote or a backslash in it
// must pass the escaped form.
std::string manifest(const std::string& appId, const std::string& name) {
  return "\"AppState\"\n{\n\t\"appid\"\t\t\"" + appId + "\"\n\t\"Universe\"\t\t\"1\"\n\t\"name\"\t\t\"" + name +
         "\"\n\t\"UserConfig\"\n\t{\n\t\t\"language\"\t\t\"english\"\n\t}\n}\n";
}

// A Steam client whose registry document is a file of the test and whose process check answers
// what the test says, counting registry reads so the test can change the file between them.
class FakeSteamHost final : public SteamClientHost {
 public:
  explicit FakeSteamHost(fs::path registry) : registry_(std::move(registry)) {}
  fs::path registryDocument() const override { return registry_; }
  // The hook runs after the count and before the answer, which lets a test change the registry
  // document in the middle of a detection. The method is const, hence the mutable counter.
  bool runsSteamClient(std::uint32_t pid) const override {
    ++checks;
    if (onCheck) onCheck();
    return pid == runningPid;
  }
  // Equals the default pid of writeRegistry, so a registry written without a pid names a running
  // client.
  std::uint32_t runningPid = 4242;
  std::function<void()> onCheck;
  mutable int checks = 0;

 private:
  fs::path registry_;
};

class SteamGame : public ::testing::Test {
 protected:
  // A failed ASSERT_TRUE leaves only this helper; the calling test is marked as failed but goes
  // on.
  void write(const std::string& name, const std::string& text) { ASSERT_TRUE(dir.write(name, bytesOf(text))); }
  fs::path steam() const { return dir.path() / "Steam"; }
  void writeRegistry(const std::string& appId, const std::string& pid = "\"4242\"") {
    write("home/.steam/registry.vdf", registryText(appId, pid, steam().string()));
  }
  // Must stay above host, whose initialiser uses dir.path(): members are constructed in the order
  // of their declaration.
  test::TempDir dir;
  FakeSteamHost host{dir.path() / "home" / ".steam" / "registry.vdf"};
};

TEST_F(SteamGame, FindsTheRunningGameInTheSteamFolder) {
  writeRegistry("\"440\"");
  // The byte order mark in front shows that a manifest may begin with one.
  write("Steam/steamapps/appmanifest_440.acf", "\xEF\xBB\xBF" + manifest("440", "Team Fortress 2"));
  EXPECT_EQ(detectLocalSteamGame(host), "Team Fortress 2");
}

TEST_F(SteamGame, RegistryStatesThatGiveNoGame) {
  // The manifest for 440 is in place throughout, so each empty answer below is due to the registry
  // and not to a missing game.
  write("Steam/steamapps/appmanifest_440.acf", manifest("440", "Team Fortress 2"));
  // The id over 32 bits is 4294967736 = 4294967296 + 440: cut to 32 bits it would become 440 and
  // find the manifest. The text over 2 MiB is well formed and grows only by a comment, so size
  // alone rules it out.
  const struct {
    const char* name;
    std::string registry;
  } cases[] = {
      {"not running", registryText("\"0\"", "\"4242\"", steam().string())},
      {"client gone", registryText("\"440\"", "\"999\"", steam().string())},
      {"pid zero", registryText("\"440\"", "\"0\"", steam().string())},
      {"pid is a block", registryText("\"440\"", "{ }", steam().string())},
      {"app id is a block", registryText("{ \"x\" \"1\" }", "\"4242\"", steam().string())},
      {"app id not a number", registryText("\"abc\"", "\"4242\"", steam().string())},
      {"app id over 32 bits", registryText("\"4294967736\"", "\"4242\"", steam().string())},
      {"relative steam path", registryText("\"440\"", "\"4242\"", "Steam")},
      {"truncated", registryText("\"440\"", "\"4242\"", steam().string()).substr(0, 200)},
      {"not key/value text", "<xml/>"},
      {"over 2 MiB", registryText("\"440\"", "\"4242\"", steam().string()) + "// " + std::string(2 * 1024 * 1024, 'x')},
  };
  for (const auto& c : cases) {
    write("home/.steam/registry.vdf", c.registry);
    EXPECT_EQ(detectLocalSteamGame(host), "") << c.name;
  }
  fs::remove(host.registryDocument());
  EXPECT_EQ(detectLocalSteamGame(host), "") << "no registry";
}

TEST_F(SteamGame, GameChangingWhileReadGivesNoGame) {
  writeRegistry("\"440\"");
  write("Steam/steamapps/appmanifest_440.acf", manifest("440", "Team Fortress 2"));
  // Swaps the game from 440 to 570 during the process check. Only a registry read after the check
  // can notice; without one the answer would be the name in the 440 manifest.
  host.onCheck = [this] { writeRegistry("\"570\""); };
  EXPECT_EQ(detectLocalSteamGame(host), "");
  EXPECT_EQ(host.checks, 1);
}

TEST_F(SteamGame, LibrariesOfBothListFormatsAreSearched) {
  // Older numeric keys in steamapps/, the newer "path" entries in config/; the Steam folder
  // itself and one library appear twice.
  write("Steam/steamapps/libraryfolders.vdf",
        "\"LibraryFolders\"\n{\n\t\"TimeNextStatsReport\"\t\"1\"\n\t\"1\"\t\t\"" + (dir.path() / "old").string() +
            "/\"\n\t\"2\"\t\t\"" + steam().string() + "\"\n}\n");
  // "old/." names the same folder as "old/" in the other list, and "PATH" is found despite its
  // capitals. The "label" entry has a path but no numeric key.
  write("Steam/config/libraryfolders.vdf",
        "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"PATH\"\t\t\"" + (dir.path() / "old" / "." ).string() +
            "\"\n\t}\n\t\"1\"\n\t{\n\t\t\"path\"\t\t\"" + (dir.path() / "new").string() +
            "\"\n\t\t\"apps\" { \"730\" \"123\" }\n\t}\n\t\"label\"\t\"" + (dir.path() / "label").string() + "\"\n}\n");
  write("old/steamapps/appmanifest_570.acf", manifest("570", "Dota 2"));
  write("new/steamapps/appmanifest_730.acf", manifest("730", "Counter-Strike 2"));
  write("label/steamapps/appmanifest_730.acf", manifest("730", "never read: not a library key"));
  EXPECT_EQ(findSteamGameName(steam().string(), 570), "Dota 2");
  // A trailing slash on the Steam path makes no difference.
  EXPECT_EQ(findSteamGameName(steam().string() + "/", 730), "Counter-Strike 2");
  EXPECT_EQ(findSteamGameName(steam().string(), 10), "");
  EXPECT_EQ(findSteamGameName("", 570), "");
}

TEST_F(SteamGame, ManifestRules) {
  const std::string longName(250, 'x');
  // The escaped control characters are U+0001, U+007F and U+0085, the last one two bytes in UTF-8.
  // The literal is split after \x01 because the following "a" would otherwise be read as another
  // hex digit. In the character count, one two-byte letter plus 210 x make 211 characters, cut to
  // that letter and 199 x; a cut by bytes would leave only 198 x.
  const struct {
    const char* name;
    std::string text;
    std::string expected;
  } cases[] = {
      {"plain", manifest("440", "Team Fortress 2"), "Team Fortress 2"},
      {"other app id", manifest("441", "Team Fortress 2"), ""},
      {"no app id", "\"AppState\" { \"name\" \"X\" }", ""},
      {"escapes", manifest("440", "Say \\\"hi\\\" \\\\o/"), "Say \"hi\" \\o/"},
      {"controls removed, trimmed", manifest("440", "  Port\x01" "al\x7F 2\xC2\x85  "), "Portal 2"},
      {"250 cut to 200", manifest("440", longName), std::string(200, 'x')},
      {"cut counts characters", manifest("440", std::string(210, 'x').replace(0, 0, "Ж")),
       "Ж" + std::string(199, 'x')},
      {"last name wins", "\"AppState\" { \"appid\" \"440\" \"name\" \"A\" \"NAME\" \"B\" }", "B"},
      {"only the first 64 pairs", [] {
         std::string s = "\"AppState\" { \"appid\" \"440\" \"name\" \"A\"";
         // With appid and the first name, these 62 make 64 pairs. The late name is the 65th and is
         // ignored, although a later name within the first 64 would win.
         for (int i = 0; i < 62; ++i) s += " \"k" + std::to_string(i) + "\" \"v\"";
         return s + " \"name\" \"late\" }";
       }(), "A"},
      {"truncated", manifest("440", "Team Fortress 2").substr(0, 40), ""},
      {"wrong type for name", "\"AppState\" { \"appid\" \"440\" \"name\" { \"x\" \"y\" } }", ""},
  };
  for (const auto& c : cases) {
    write("lib/steamapps/appmanifest_440.acf", c.text);
    // Takes the library folder, to which steamapps and the manifest's file name are added. The id
    // inside the manifest must also match, as the case with 441 in the file for 440 shows.
    EXPECT_EQ(manifestGameName(dir.path() / "lib", 440), c.expected) << c.name;
  }
}

TEST(LinuxSteamHost, ChecksTheProcessExecutable) {
  test::TempDir proc;
  // A fake /proc: links naming the Steam client, one replaced on disk, and another program.
  fs::create_directories(proc.path() / "10");
  // The targets need not exist: a symbolic link can dangle, and its text alone is what the check
  // goes by.
  fs::create_symlink("/home/u/.local/share/Steam/ubuntu12_32/steam", proc.path() / "10" / "exe");
  fs::create_directories(proc.path() / "11");
  // Linux adds " (deleted)" to this link once the running executable has been removed or replaced,
  // as an update of the client does; the process must still count as the client.
  fs::create_symlink("/home/u/.local/share/Steam/ubuntu12_32/steam (deleted)", proc.path() / "11" / "exe");
  fs::create_directories(proc.path() / "12");
  // The file name has to match as a whole; beginning with "steam" is not enough.
  fs::create_symlink("/usr/bin/steam-runtime", proc.path() / "12" / "exe");
  fs::create_directories(proc.path() / "13");
  fs::create_symlink("steam", proc.path() / "13" / "exe");
  auto host = linuxSteamClientHost("/home/u", proc.path());
  EXPECT_EQ(host->registryDocument(), fs::path("/home/u/.steam/registry.vdf"));
  EXPECT_TRUE(host->runsSteamClient(10));
  EXPECT_TRUE(host->runsSteamClient(11));
  EXPECT_FALSE(host->runsSteamClient(12));
  EXPECT_FALSE(host->runsSteamClient(13));  // not an absolute path
  EXPECT_FALSE(host->runsSteamClient(14));  // no such process
  EXPECT_FALSE(host->runsSteamClient(0));

  // The real /proc knows this test's own executable.
  auto self = processExecutable("/proc", static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(self);
  EXPECT_EQ(*self, fs::read_symlink("/proc/self/exe"));
  // Without a second argument the host looks at the real processes, where this test program exists
  // but is not the Steam client.
  EXPECT_FALSE(linuxSteamClientHost("/home/u")->runsSteamClient(static_cast<std::uint32_t>(::getpid())));
}

}  // namespace
}  // namespace mervik
