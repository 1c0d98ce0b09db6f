#pragma once
// Named locks as flock(2) on files in a private folder.

#include <filesystem>
#include <memory>
#include <string_view>

#include "platform/folders.hpp"
#include "platform/named_locks.hpp"

namespace mervik {

// The lock folder for `prefix` (up to 64 letters, digits, '.', '_', '-'; empty means the user
// id): <runtime>/mervik-<prefix>, or /tmp/mervik-<uid> (with "-<prefix>" for a prefix other
// than the user id) when the session has no runtime folder. Fails for other prefixes.
[[nodiscard]] Result<std::filesystem::path> namedLocksFolder(const Folders& folders, std::string_view prefix = {});

// Locks kept in `folder`, made with mode 0700 when missing (its parent must exist). An existing
// folder must be a real folder (no link) owned by this user and not writable by group or
// others; otherwise this fails, since anyone who can write it could steal or block the locks.
// Each name maps to the file <hex SHA-256 of the name>; lock files stay in place (removing them
// would race with processes opening them).
[[nodiscard]] Result<std::unique_ptr<NamedLocks>> linuxNamedLocks(const std::filesystem::path& folder);

}  // namespace mervik
