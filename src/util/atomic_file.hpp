#pragma once
// Whole-file reads and writes: a write replaces the file atomically (readers see the old or
// the new contents, never a part), and reads are bounded so a hostile file cannot exhaust memory.

#include <cstddef>
#include <filesystem>

#include "util/bytes.hpp"
#include "util/result.hpp"

namespace mervik {

// Wrapped by readFileLimited when the file does not exist (test with `is`).
extern const Error errFileNotFound;

// Writes `data` to a new temporary file beside `target` (created with `mode`, less the umask),
// flushes it to disk, renames it over `target` and flushes the folder. On failure before the
// rename the temporary is removed and `target` is untouched; a failure to flush the folder after
// the rename is reported although `target` already holds the new contents.
[[nodiscard]] Result<void> writeFileAtomic(const std::filesystem::path& target, ByteView data,
                                           std::filesystem::perms mode = std::filesystem::perms::owner_read |
                                                                         std::filesystem::perms::owner_write);

// The whole file; an error when it holds more than `maxBytes` bytes, wrapping errFileNotFound
// when it does not exist.
[[nodiscard]] Result<Bytes> readFileLimited(const std::filesystem::path& path, std::size_t maxBytes);

}  // namespace mervik
