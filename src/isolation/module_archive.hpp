#pragma once
// The module archive's entries: every entry must be a regular file under a bare name (no folder
// part, no "." or "..", no separator of either kind, no control character) and appear once. The
// entries are unpacked into a fresh private folder as new owner-only files; nothing is ever
// overwritten or created outside that folder.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/bytes.hpp"
#include "util/result.hpp"

namespace mervik::isolation {

extern const Error errInvalidArchive;  // "invalid model archive"

// True for a name that can only mean a file directly in the unpack folder.
bool bareEntryName(std::string_view name);

// The entry names of the ZIP archive held in `archive`, after the checks above.
[[nodiscard]] Result<std::vector<std::string>> archiveEntries(ByteView archive);

// Unpacks the ZIP archive read from the open descriptor `fd` (not taken over) into `folder`,
// which must exist and be empty. A failure may leave some files in the folder: the caller
// removes the folder.
[[nodiscard]] Result<void> unpack(int fd, const std::filesystem::path& folder);

// A new folder "<prefix><random digits>" in `parent` with owner-only access.
[[nodiscard]] Result<std::filesystem::path> makePrivateFolder(const std::filesystem::path& parent, std::string_view prefix);

}  // namespace mervik::isolation
