/*
 * Picks the client's per-user folder: the host's data folder wins, and the environment is
 * consulted only when that is empty.
 */
#include "core/client/data_folder.hpp"

#include "platform/linux/folders.hpp"

namespace mervik {

Result<std::filesystem::path> clientDataFolder(const std::string& dataDir, const EnvLookup& env) {
  if (!dataDir.empty()) return std::filesystem::path(dataDir) / "Mervik";
  if (auto config = userConfigFolder(env)) return *config / "Mervik";
  return fail("Не удалось определить папку данных пользователя");
}

}  // namespace mervik
