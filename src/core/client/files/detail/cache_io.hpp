#pragma once
// POSIX file helpers shared by the attachment cache and its streaming writer.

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

namespace mervik::detail {

// "what path: strerror(code)"; wraps errFileNotFound for ENOENT.
Error systemError(std::string_view what, const std::filesystem::path& path, int code);

// The next bytes of `fd` (0 at the end), retrying interrupted reads.
[[nodiscard]] Result<std::size_t> readSome(int fd, std::span<std::uint8_t> buffer, const std::filesystem::path& path);
// Writes all of `data` to `fd`.
[[nodiscard]] Result<void> writeAll(int fd, ByteView data, const std::filesystem::path& path);
// Creates `directory` with mode 0700 (its parents as needed) unless it exists.
[[nodiscard]] Result<void> makeDirectory(const std::filesystem::path& directory);
// A new, empty ".transfer-" file with a random name in `directory`, open for reading and writing.
[[nodiscard]] Result<std::pair<UniqueFd, std::filesystem::path>> createTemporary(const std::filesystem::path& directory);

}  // namespace mervik::detail
