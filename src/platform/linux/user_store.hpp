#pragma once
// The user store as one private file per value.

#include <filesystem>
#include <memory>

#include "platform/folders.hpp"
#include "platform/user_store.hpp"

namespace mervik {

// The folder that holds the values: <config>/Mervik/sessions.
std::filesystem::path userStoreFolder(const Folders& folders);

// A store keeping each value in `folder`/<lower-case hex SHA-256 of the name>, mode 0600,
// written atomically; the folder and its missing parents are made with mode 0700 on the first
// write. Nothing is touched until a value is read or written.
std::unique_ptr<UserStore> linuxUserStore(std::filesystem::path folder);
std::unique_ptr<UserStore> linuxUserStore(const Folders& folders);

}  // namespace mervik
