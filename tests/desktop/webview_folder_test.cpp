/*
 * Checks where the web view keeps its data and what happens to that folder over its life.
 * chooseWebViewFolder picks the paths, prepareWebViewFolder makes them ready, and
 * removeWebViewFolder ends their use. The first window gets a lasting folder, while a later one
 * gets a temporary folder named after its process id.
 */
#include "shell/gtk/webview_folder.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/platform_fakes.hpp"

namespace mervik::shell {
namespace {

namespace fs = std::filesystem;

TEST(WebViewFolder, TheFirstWindowKeepsTheFormerProductsFolderOnlyWhileItIsTheOnlyOne) {
  enum class Former { None, Folder, File };
  struct Case {
    const char* name;
    bool first;
    bool ownExists;
    Former former;
    const char* expected;  // below the data folder, or the cache folder for a later window
  };
  const Case cases[] = {
      {"fresh", true, false, Former::None, "data:Mervik/webview"},
      {"only the former", true, false, Former::Folder, "data:Palem/webview"},
      {"both", true, true, Former::Folder, "data:Mervik/webview"},
      {"former is a file", true, false, Former::File, "data:Mervik/webview"},
      {"later window", false, false, Former::Folder, "cache:Mervik/webview-77"},
      {"later window, own exists", false, true, Former::None, "cache:Mervik/webview-77"},
  };
  for (const auto& c : cases) {
    test::FakeFolders folders;
    if (c.ownExists) fs::create_directories(folders.data() / "Mervik" / "webview");
    if (c.former == Former::Folder) fs::create_directories(folders.data() / "Palem" / "webview");
    // A plain file of that name must not be taken for the former folder.
    if (c.former == Former::File) {
      fs::create_directories(folders.data() / "Palem");
      std::ofstream(folders.data() / "Palem" / "webview") << "x";
    }
    const std::string expected = c.expected;
    const bool inCache = expected.starts_with("cache:");
    // The part before the colon selects the base and the rest is the path below it:
    // "cache:Mervik/webview-77" becomes Mervik/webview-77 in the cache folder.
    const fs::path root = (inCache ? folders.cache() : folders.data()) / expected.substr(expected.find(':') + 1);
    auto got = chooseWebViewFolder(folders, c.first, 77);
    EXPECT_EQ(got.data, root) << c.name;
    EXPECT_EQ(got.cache, root / "cache") << c.name;
    EXPECT_EQ(got.temporary, !c.first) << c.name;
  }
}

TEST(WebViewFolder, APerProcessFolderStartsEmptyAndIsRemovedAtExitALastingOneIsKept) {
  test::FakeFolders folders;
  const auto later = chooseWebViewFolder(folders, false, 91);
  // Left behind by a dead process that had the same id.
  fs::create_directories(later.data);
  std::ofstream(later.data / "stale") << "old";
  ASSERT_TRUE(prepareWebViewFolder(later).has_value());
  // Preparing a temporary folder must empty it, because process ids are reused and old content
  // could belong to another run.
  EXPECT_FALSE(fs::exists(later.data / "stale"));
  EXPECT_TRUE(fs::is_directory(later.cache));
  // An exact match: the owner has full access, and group and others have none.
  EXPECT_EQ(fs::status(later.data).permissions() & fs::perms::all, fs::perms::owner_all);
  std::ofstream(later.cache / "entry") << "cached";
  removeWebViewFolder(later);
  EXPECT_FALSE(fs::exists(later.data));

  const auto first = chooseWebViewFolder(folders, true, 92);
  ASSERT_TRUE(prepareWebViewFolder(first).has_value());
  std::ofstream(first.data / "cookies") << "kept";
  // The second call stands for another start of the program. Neither it nor the removal may touch
  // the contents of a lasting folder.
  ASSERT_TRUE(prepareWebViewFolder(first).has_value());
  removeWebViewFolder(first);
  EXPECT_TRUE(fs::exists(first.data / "cookies"));
}

TEST(WebViewFolder, AFolderThatCannotBeMadeIsAnError) {
  test::FakeFolders folders;
  // A file where the data folder's parent should be.
  fs::create_directories(folders.data());
  std::ofstream(folders.data() / "Mervik") << "not a folder";
  // The path needs Mervik to be a folder, so creating it fails. That has to come back as an error
  // in the result, not as an exception.
  auto prepared = prepareWebViewFolder(chooseWebViewFolder(folders, true, 5));
  ASSERT_FALSE(prepared.has_value());
  EXPECT_NE(prepared.error().text().find("cannot prepare the web view folder"), std::string::npos)
      << prepared.error().text();
}

}  // namespace
}  // namespace mervik::shell
