#pragma once
// The Secret Service keyring through libsecret, bounded in time (internal to the platform layer).

#include <chrono>
#include <optional>
#include <string>

#include "util/result.hpp"

namespace mervik::platform_linux {

// The data-protection key text stored in the keyring, nullopt when none is stored. Fails when
// the keyring does not answer within `timeout` or when built without libsecret.
[[nodiscard]] Result<std::optional<std::string>> keyringLookupKey(std::chrono::milliseconds timeout);
// Stores the data-protection key text, replacing an earlier one.
[[nodiscard]] Result<void> keyringStoreKey(const std::string& secret, std::chrono::milliseconds timeout);

}  // namespace mervik::platform_linux
