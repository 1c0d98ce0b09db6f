/*
 * Builds the window class prefix and names of a process from an origin and a process id.
 */
#include "shell/gtk/window_identity.hpp"

#include "util/crypto/sha256.hpp"
#include "util/hex.hpp"

namespace mervik::shell {

std::string windowClassPrefix(std::string_view origin) {
  const auto digest = sha256Digest(asBytes(origin));
  // Hashing gives each prefix the same length, 13 + 16 + 1 = 30 characters.
  return "MervikWindow-" + hexEncode(ByteView(digest.data(), 8)) + "-";
}

WindowIdentity windowIdentity(std::string_view prefix, long pid, bool first) {
  WindowIdentity out;
  out.instance = std::string(prefix) + std::to_string(pid);
  out.className = first ? "Mervik" : "Mervik.Window." + std::to_string(pid);
  return out;
}

}  // namespace mervik::shell
