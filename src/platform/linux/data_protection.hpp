#pragma once
// Data protection with AES-256-GCM under a per-user key kept in the keyring or a private file.

#include <chrono>
#include <filesystem>
#include <memory>

#include "platform/data_protection.hpp"
#include "platform/folders.hpp"

namespace mervik {

struct LinuxDataProtectionOptions {
  // Where the file key lives when no keyring answers: <config>/Mervik/.user-key.
  std::filesystem::path keyFile;
  // When false the keyring is never asked (tests, and sessions known to have none).
  bool useKeyring = true;
  // How long one keyring call may take before the file key is used instead.
  std::chrono::milliseconds keyringTimeout{2000};
  // Asked for DBUS_SESSION_BUS_ADDRESS: without a session bus there is no keyring to ask.
  EnvLookup env = processEnvironment();
};

// The options for this user: the key file under `folders.config()`, keyring allowed.
LinuxDataProtectionOptions defaultDataProtectionOptions(const Folders& folders);

// Blobs are: "MVDP", version 1, key source (1 = key file, 2 = keyring), 12-byte nonce,
// ciphertext, 16-byte tag; the first six bytes are authenticated too. New blobs use the
// keyring key when the Secret Service answers, else the file key; either key is made on first
// use (the file with mode 0600 in a 0700 folder; two processes making it at once agree on one).
// Opening a blob uses the key its header names. Keys are loaded lazily and kept in memory.
std::unique_ptr<DataProtection> linuxDataProtection(LinuxDataProtectionOptions options);

}  // namespace mervik
