#pragma once
// File operations over POSIX descriptors, for the layers above the platform: the core keeps its
// files (attachment copies, the media cache, lock files) through these rather than through
// system calls of its own. Errors read "what path: reason"; a missing file's error wraps
// errFileNotFound.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <utility>

#include "util/bytes.hpp"
#include "util/error.hpp"
#include "util/result.hpp"
#include "util/unique_fd.hpp"

namespace mervik {

// "what path: strerror(code)"; wraps errFileNotFound for ENOENT.
Error fileError(std::string_view what, const std::filesystem::path& path, int code);

// open(2) of `path` with O_CLOEXEC added to `flags`. On failure the descriptor is invalid and
// errno tells why, so each caller words its own error.
[[nodiscard]] UniqueFd openFile(const std::filesystem::path& path, int flags, mode_t mode = 0);

// The next bytes of `fd` (0 at the end), retrying interrupted reads.
[[nodiscard]] Result<std::size_t> readSome(int fd, std::span<std::uint8_t> buffer, const std::filesystem::path& path);
// The bytes of `fd` at `offset` (0 at the end) without moving its position, retrying
// interrupted reads.
[[nodiscard]] Result<std::size_t> readAt(int fd, std::span<std::uint8_t> buffer, std::uint64_t offset,
                                         const std::filesystem::path& path);
// Writes all of `data` to `fd`.
[[nodiscard]] Result<void> writeAll(int fd, ByteView data, const std::filesystem::path& path);
// fsync(2): what was written is on the disk.
[[nodiscard]] Result<void> syncFile(int fd, const std::filesystem::path& path);
// Closes `fd` now and reports close(2)'s result (a delayed write error shows there).
[[nodiscard]] Result<void> closeFile(UniqueFd& fd, const std::filesystem::path& path);

// Creates `directory` with mode 0700 (its parents as needed) unless it exists.
[[nodiscard]] Result<void> makeDirectory(const std::filesystem::path& directory);
// A new, empty file named `prefix` and random letters in `directory`, open for reading and
// writing, mode 0600.
[[nodiscard]] Result<std::pair<UniqueFd, std::filesystem::path>> createTemporary(const std::filesystem::path& directory,
                                                                                 std::string_view prefix);

}  // namespace mervik
