/*
 * Checks how config finds and decodes the connection file, working on real files in temporary
 * folders. Each case describes files and environment values in a FileSetup; loadIn writes the
 * files, wraps the values with envOf and calls config for a program path inside that folder. The
 * tests cover the search order, the decoded fields, the default server and the two error texts.
 */
#include "app/connection_file.hpp"

#include <gtest/gtest.h>

#include <map>

#include "core/account/service_hosts.hpp"
#include "support/temp_dir.hpp"

namespace mervik {
namespace {

using test::TempDir;

// Describes one starting state. The temporary folder has no known path when the case tables are
// written, hence the relative names and the "@" mark.
struct FileSetup {
  std::vector<std::pair<const char*, const char*>> files;  // relative name, content
  std::map<std::string, std::string> env;                  // values; "@" is replaced by the folder
};

// The returned lookup holds its own copies of both arguments, so it stays valid after they are
// gone. With "@named.json" it returns the path of named.json inside root.
EnvLookup envOf(const std::map<std::string, std::string>& vars, const std::filesystem::path& root) {
  return [vars, root](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    // An unset variable gives nullopt, while one set to an empty text gives that text, so a case
    // can tell the two apart.
    if (it == vars.end()) return std::nullopt;
    std::string value = it->second;
    if (value.starts_with("@")) value = (root / value.substr(1)).string();
    return value;
  };
}

Result<Config> loadIn(const TempDir& dir, const FileSetup& setup) {
  for (const auto& [name, content] : setup.files) {
    // EXPECT is used because the ASSERT macros return without a value and so do not compile in a
    // function that returns a Result.
    EXPECT_TRUE(dir.write(name, toBytes(content)).has_value()) << name;
  }
  // Only the folder part of this program path matters for the search: loadIn creates no program
  // there, and the candidate files lie beside it.
  return config(dir.path() / "mervik", envOf(setup.env, dir.path()));
}

TEST(ConnectionFile, ChoosesTheFileInOrder) {
  struct Case {
    const char* name;
    FileSetup setup;
    const char* url;  // the URL of the file that decides
  };
  // Each file carries its own host letter, so the loaded URL tells which file was chosen. The
  // first three cases compare neighbours in the order, which together fix the whole chain. In the
  // MERVIK_CONFIG case other.json is not written, so picking PALEM_CONFIG there could not give the
  // expected URL.
  const Case cases[] = {
      {"mervik before palem",
       {{{"mervik-client.json", R"({"url":"wss://a.example/ws"})"},
         {"palem-client.json", R"({"url":"wss://b.example/ws"})"}},
        {}},
       "wss://a.example/ws"},
      {"palem beside the program before .secrets",
       {{{"palem-client.json", R"({"url":"wss://b.example/ws"})"},
         {".secrets/mervik-client.json", R"({"url":"wss://c.example/ws"})"}},
        {}},
       "wss://b.example/ws"},
      {".secrets/mervik before .secrets/palem",
       {{{".secrets/mervik-client.json", R"({"url":"wss://c.example/ws"})"},
         {".secrets/palem-client.json", R"({"url":"wss://d.example/ws"})"}},
        {}},
       "wss://c.example/ws"},
      {"only .secrets/palem", {{{".secrets/palem-client.json", R"({"url":"wss://d.example/ws"})"}}, {}},
       "wss://d.example/ws"},
      {"MERVIK_CONFIG wins over the files",
       {{{"mervik-client.json", R"({"url":"wss://a.example/ws"})"}, {"named.json", R"({"url":"wss://e.example/ws"})"}},
        {{"MERVIK_CONFIG", "@named.json"}, {"PALEM_CONFIG", "@other.json"}}},
       "wss://e.example/ws"},
      {"PALEM_CONFIG when MERVIK_CONFIG is empty",
       {{{"mervik-client.json", R"({"url":"wss://a.example/ws"})"}, {"other.json", R"({"url":"wss://f.example/ws"})"}},
        {{"MERVIK_CONFIG", ""}, {"PALEM_CONFIG", "@other.json"}}},
       "wss://f.example/ws"},
  };
  for (const auto& c : cases) {
    // A fresh folder for each case keeps files of an earlier case out of the search.
    TempDir dir;
    auto loaded = loadIn(dir, c.setup);
    ASSERT_TRUE(loaded.has_value()) << c.name << ": " << loaded.error().text();
    EXPECT_EQ(loaded->URL, c.url) << c.name;
  }
}

TEST(ConnectionFile, DecodesTheRecord) {
  TempDir dir;
  // The content starts with a UTF-8 byte order mark and has an unknown field, "extra"; neither may
  // stop the decoding.
  auto full = loadIn(dir, {{{"mervik-client.json",
                             "\xEF\xBB\xBF{\"url\":\"ws://127.0.0.1:1/ws\",\"token\":\"k\",\"certificate\":\"PEM\","
                             "\"extra\":[1,2]}"}},
                           {}});
  ASSERT_TRUE(full.has_value()) << full.error().text();
  EXPECT_EQ(full->URL, "ws://127.0.0.1:1/ws");
  EXPECT_EQ(full->Token, "k");
  EXPECT_EQ(full->Certificate, "PEM");

  TempDir other;
  // Token and certificate are optional and come back empty when the record lacks them.
  auto urlOnly = loadIn(other, {{{"mervik-client.json", R"({"url":"wss://a.example/ws"})"}}, {}});
  ASSERT_TRUE(urlOnly.has_value());
  EXPECT_EQ(urlOnly->Token, "");
  EXPECT_EQ(urlOnly->Certificate, "");
}

TEST(ConnectionFile, DefaultServerWithoutAnyFile) {
  TempDir dir;
  // With no file and no variable set, config succeeds and builds the URL from kServiceMainHost.
  auto loaded = loadIn(dir, {});
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->URL, "wss://" + std::string(kServiceMainHost) + "/ws");
  EXPECT_EQ(loaded->Token, "");
  EXPECT_EQ(loaded->Certificate, "");
}

TEST(ConnectionFile, Failures) {
  struct Case {
    const char* name;
    FileSetup setup;
    // A folder under the file's name exists but cannot be read as a file, which differs from a
    // missing candidate.
    bool makeFolderNamedLikeTheFile;
    const char* error;
  };
  // Once a file is chosen, a failure is final. A missing named file does not lead back to the one
  // beside the program, and an unreadable mervik-client.json does not lead on to the valid
  // palem-client.json. Failing to open and failing to decode have separate texts.
  const Case cases[] = {
      {"named file missing although one sits beside the program",
       {{{"mervik-client.json", R"({"url":"wss://a.example/ws"})"}}, {{"MERVIK_CONFIG", "@missing.json"}}},
       false,
       "Не удалось открыть файл подключения"},
      {"PALEM_CONFIG names a missing file", {{}, {{"PALEM_CONFIG", "@missing.json"}}}, false,
       "Не удалось открыть файл подключения"},
      {"the first candidate cannot be read", {{{"palem-client.json", R"({"url":"wss://b.example/ws"})"}}, {}}, true,
       "Не удалось открыть файл подключения"},
      {"not JSON", {{{"mervik-client.json", "url=wss://a.example"}}, {}}, false, "Повреждён файл подключения"},
      {"not an object", {{{"mervik-client.json", R"(["wss://a.example/ws"])"}}, {}}, false,
       "Повреждён файл подключения"},
      {"a field of the wrong type", {{{"mervik-client.json", R"({"url":"wss://a.example/ws","token":5})"}}, {}},
       false, "Повреждён файл подключения"},
      {"truncated", {{{"mervik-client.json", R"({"url":"wss://a.exa)"}}, {}}, false, "Повреждён файл подключения"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // The folder has to be there before loadIn, which calls config at its end.
    if (c.makeFolderNamedLikeTheFile) std::filesystem::create_directory(dir.path() / "mervik-client.json");
    auto loaded = loadIn(dir, c.setup);
    ASSERT_FALSE(loaded.has_value()) << c.name;
    EXPECT_EQ(loaded.error().text(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace mervik
