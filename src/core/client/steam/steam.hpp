#pragma once
// The game sharing of one file connection: whether the user shares the game being played (the
// audience the server last announced, cleared at once when the user chooses nobody) and whether
// the server last confirmed a game, so that the end of a game is sent once.

#include <atomic>
#include <memory>
#include <mutex>
#include <string_view>

#include "util/error.hpp"

namespace mervik {

class FileSession;

extern const Error errSteamAudience;   // "Некорректная видимость игрового статуса"
extern const Error errSteamGameReply;  // "Не удалось прочитать статус игры Steam"

// The audiences the server knows.
bool validSteamAudience(std::string_view audience);
// Whether `audience` (as "state" announces it) lets the game be shown to anyone.
bool steamAudienceShares(std::string_view audience);

struct SteamSharing {
  explicit SteamSharing(const std::shared_ptr<FileSession>& files) : owner(files) {}

  const std::weak_ptr<FileSession> owner;
  // The Steam lock: samples and audience changes of the connection run one at a time.
  std::mutex mu;
  // Written by "state" processing and audience changes without the Steam lock.
  std::atomic<bool> enabled{false};
  bool gameSent = false;  // under mu
};

}  // namespace mervik
