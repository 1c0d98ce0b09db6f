#pragma once
// A private scratch folder for one test.

#include <filesystem>
#include <string_view>

#include "util/bytes.hpp"
#include "util/result.hpp"

namespace mervik::test {

// A fresh folder only this user may enter (mode 0700) under $TMPDIR, or /tmp when that is unset
// or empty. The folder and everything in it, read-only sub-folders included, is removed when the
// TempDir is destroyed. Construction throws std::runtime_error when no folder can be made (a test
// cannot go on without it, and gtest reports the exception as that test's failure). Movable, not
// copyable; one TempDir is not meant to be shared between threads.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The folder's absolute path (empty in a moved-from TempDir).
  const std::filesystem::path& path() const { return path_; }

  // Writes `data` to `name` (a relative path inside the folder; missing sub-folders are made),
  // replacing any file there, and gives the file's full path. The bytes go to a side file first,
  // so the final name never holds a partial file. Absolute names and names with ".." are refused.
  [[nodiscard]] Result<std::filesystem::path> write(std::string_view name, ByteView data) const;
  // The whole content of the file `name` inside the folder.
  [[nodiscard]] Result<Bytes> read(std::string_view name) const;

 private:
  [[nodiscard]] Result<std::filesystem::path> resolve(std::string_view name) const;
  void remove() noexcept;

  std::filesystem::path path_;
};

}  // namespace mervik::test
