#pragma once
// ZIP archives made for the archive tests with libzip: named entries with given Unix modes, and
// a way to give two entries the same name (libzip itself refuses to write that).

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "tests/isolation/module_fixture.hpp"

namespace mervik::test {

struct ZipEntry {
  std::string name;
  std::string data;
  std::uint32_t mode = S_IFREG | 0644;
};

// The archive's bytes, written through a file in `dir`.
inline std::string makeZip(const TempDir& dir, const std::vector<ZipEntry>& entries) {
  const auto path = dir.path() / "made.zip";
  int code = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  EXPECT_NE(z, nullptr);
  if (!z) return {};
  for (const auto& e : entries) {
    zip_source_t* s = zip_source_buffer(z, e.data.data(), e.data.size(), 0);
    const zip_int64_t index = zip_file_add(z, e.name.c_str(), s, ZIP_FL_ENC_UTF_8);
    EXPECT_GE(index, 0) << e.name;
    zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX, e.mode << 16);
  }
  EXPECT_EQ(zip_close(z), 0);
  std::string bytes = readAll(path);
  std::filesystem::remove(path);
  return bytes;
}

// Replaces every `from` in `bytes` with `to` (of the same length): names are stored verbatim.
inline std::string renamed(std::string bytes, const std::string& from, const std::string& to) {
  for (auto at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at + 1)) bytes.replace(at, from.size(), to);
  return bytes;
}

}  // namespace mervik::test
