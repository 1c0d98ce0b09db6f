/*
 * Checks the three steps from a module archive to files on disk: judging one entry name, listing
 * the entries of a whole archive, and unpacking an open archive into a private folder. The first
 * two tests are tables of cases over names and over archives built for the purpose. The third
 * works on real files and permissions, then unpacks a second time to see that existing files are
 * refused.
 */
#include <gtest/gtest.h>

#include <fcntl.h>

#include <filesystem>

#include "isolation/module_archive.hpp"
#include "support/temp_dir.hpp"
#include "tests/isolation/zip_fixture.hpp"
#include "util/unique_fd.hpp"

namespace mervik::isolation {
namespace {

using test::makeZip;
using test::TempDir;
using test::ZipEntry;

TEST(BareEntryName, AcceptsOnlyNamesOfAFileDirectlyInTheFolder) {
  struct Case {
    const char* name;
    bool bare;
  };
  // Spaces and non-ASCII letters pass; the empty name, both dot names, either kind of slash and
  // control characters such as a newline or 0x7f do not.
  const Case cases[] = {
      {"libsherpa-onnx-c-api.so", true}, {"tessera_enroll.onnx", true}, {"a b.onnx", true},
      {"модель.onnx", true},             {"", false},                    {".", false},
      {"..", false},                     {"lib/x.so", false},            {"/x.so", false},
      {"x.so/", false},                  {"..\\x.so", false},            {"dir\\x.so", false},
      {"x\n.so", false},                 {"x\x7f", false},
  };
  for (const auto& c : cases) EXPECT_EQ(bareEntryName(c.name), c.bare) << c.name;
}

TEST(ArchiveEntries, RefusesFoldersDotsDuplicatesLinksAndBrokenArchives) {
  TempDir dir;
  const ZipEntry a{"a.onnx", "one"};
  const ZipEntry b{"b.onnx", "two"};
  struct Case {
    const char* name;
    std::string archive;
    bool valid;
  };
  const std::string good = makeZip(dir, {a, b});
  // The link and device rows differ from a good archive in the file type bits of the mode, which
  // makeZip stores in the Unix attributes. For "one name twice" both names have six characters, so
  // replacing one leaves the sizes and offsets inside the archive intact and the duplicate is the
  // only fault.
  const Case cases[] = {
      {"bare names", good, true},
      {"a folder name", makeZip(dir, {a, {"models/b.onnx", "two"}}), false},
      {"a folder entry", makeZip(dir, {a, {"models/", "", S_IFDIR | 0755}}), false},
      {"..", makeZip(dir, {a, {"..", "x"}}), false},
      {"../ in front", makeZip(dir, {a, {"../b.onnx", "x"}}), false},
      {"a symbolic link", makeZip(dir, {a, {"b.onnx", "/etc/passwd", S_IFLNK | 0777}}), false},
      {"a device", makeZip(dir, {a, {"b.onnx", "", S_IFCHR | 0644}}), false},
      {"one name twice", test::renamed(good, "b.onnx", "a.onnx"), false},
      {"not a ZIP archive", "PK\x03\x04 but nothing more", false},
      {"cut short", good.substr(0, good.size() - 10), false},
  };
  for (const auto& c : cases) {
    auto r = archiveEntries(asBytes(c.archive));
    if (c.valid) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text();
      EXPECT_EQ(*r, (std::vector<std::string>{"a.onnx", "b.onnx"}));
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text(), "invalid model archive") << c.name;
    }
  }
}

TEST(UnpackArchive, WritesOwnerOnlyFilesAndNeverOverwrites) {
  TempDir dir;
  const std::string archive = makeZip(dir, {{"a.onnx", "one"}, {"b.onnx", std::string(300'000, 'z')}});
  auto path = dir.write("module.zip", asBytes(archive));
  ASSERT_TRUE(path);
  UniqueFd fd(::open(path->c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());

  auto folder = makePrivateFolder(dir.path(), "Mervik-voice-");
  ASSERT_TRUE(folder) << folder.error().text();
  EXPECT_TRUE(folder->filename().string().starts_with("Mervik-voice-"));
  // owner_all is mode 0700, while the unpacked file below must be 0600.
  EXPECT_EQ(std::filesystem::status(*folder).permissions(), std::filesystem::perms::owner_all);
  ASSERT_TRUE(unpack(fd.get(), *folder));
  EXPECT_EQ(test::readAll(*folder / "a.onnx"), "one");
  EXPECT_EQ(test::readAll(*folder / "b.onnx"), std::string(300'000, 'z'));
  EXPECT_EQ(std::filesystem::status(*folder / "a.onnx").permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // A second unpacking into the same folder would overwrite: refused, the files untouched.
  std::filesystem::resize_file(*folder / "b.onnx", 0);
  auto again = unpack(fd.get(), *folder);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "invalid model archive");
  // The file was cut to 0 bytes first, so a rewrite would show as 300,000.
  EXPECT_EQ(std::filesystem::file_size(*folder / "b.onnx"), 0u);
}

}  // namespace
}  // namespace mervik::isolation
