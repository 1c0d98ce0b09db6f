#pragma once
// Small POSIX helpers shared by the Linux platform implementations (not part of the public API).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/bytes.hpp"
#include "util/result.hpp"
#include "util/unique_fd.hpp"

namespace mervik::platform_linux {

// The shared descriptor owner, under the name this layer has always used.
using ::mervik::UniqueFd;

// "what path: strerror(err)" as an Error.
Error errnoError(std::string_view what, const std::filesystem::path& path, int err);
Error errnoError(std::string_view what, int err);

// Lower-case hex SHA-256 of `data` (64 characters).
std::string sha256Hex(ByteView data);

// Makes `dir` and any missing parents, each new folder with mode 0700 (the XDG rule for
// folders a program creates). Existing folders are left as they are.
[[nodiscard]] Result<void> makePrivateDirs(const std::filesystem::path& dir);

// Writes all of `data` to `fd`, retrying on EINTR and short writes.
[[nodiscard]] Result<void> writeAll(int fd, ByteView data);

// Reads the whole regular file at `path`; nullopt when it does not exist. Fails when it is
// larger than `maxSize`.
[[nodiscard]] Result<std::optional<Bytes>> readSmallFile(const std::filesystem::path& path, std::size_t maxSize);

// fsync of the folder holding a just renamed or linked entry, so the entry survives a crash.
void syncDir(const std::filesystem::path& dir);

// The running executable (/proc/self/exe, fully resolved by the kernel). After an update
// replaced the file the kernel adds " (deleted)"; that is dropped, so the path names the new
// executable, which is what a restart wants.
[[nodiscard]] Result<std::filesystem::path> selfExecutable();

}  // namespace mervik::platform_linux
