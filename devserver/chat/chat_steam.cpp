// Game sharing: the audience a member chose and the game its desktop client last published
// through the file buffer. Friends see the game when the audience is "friends" or "everyone";
// with "everyone" the people of the member's channels see it in their rosters too. The game
// lasts while the member has a connection: who goes offline plays nothing any more.

#include <boost/json.hpp>

#include "devserver/chat/chat_service.hpp"

namespace mervik::devserver {

namespace json = boost::json;

namespace {

constexpr std::size_t kLongestGame = 200;

// At most 200 characters of the name, without control characters.
std::string cleanGame(std::string_view text) {
  std::string out;
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size() && characters < kLongestGame;) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
    const std::string_view piece = text.substr(i, length);
    i += length;
    if (c < 0x20 || c == 0x7f) continue;
    if (piece.size() == 2 && c == 0xc2 && static_cast<unsigned char>(piece[1]) < 0xa0) continue;  // C1 controls
    out += piece;
    ++characters;
  }
  return trimmed(out);
}

}  // namespace

void ChatService::addSteamGameLocked(json::object& record, const ChatUser& viewer, const ChatUser& other) const {
  auto it = steamGames_.find(other.id);
  if (it == steamGames_.end() || it->second.empty() || !onlineLocked(other.id)) return;
  const bool shown = viewer.id == other.id || other.steamAudience == "everyone" ||
                     (other.steamAudience == "friends" && other.friends.contains(viewer.id));
  if (shown) record["steamGame"] = it->second;
}

Result<void> ChatService::setSteamAudience(const std::string& userId, const std::string& audience) {
  if (audience != "nobody" && audience != "friends" && audience != "everyone") {
    return fail("Видимость игрового статуса: nobody, friends или everyone");
  }
  std::lock_guard lock(mu_);
  ChatUser* user = userLocked(userId);
  if (user == nullptr) return fail("Пользователь не найден");
  user->steamAudience = audience;
  touch("user", userId);
  // Choosing nobody stops the sharing at once, not with the next sample.
  if (audience == "nobody") steamGames_.erase(userId);
  presenceOfUserChangedLocked(userId);
  for (ChatConnection* c : connectionsOfLocked(userId)) sendStateLocked(*c);
  persistLocked();
  return {};
}

std::string ChatService::setSteamGame(const std::string& userId, const std::string& game) {
  std::lock_guard lock(mu_);
  const ChatUser* user = userLocked(userId);
  if (user == nullptr) return {};
  const std::string shown = user->steamAudience == "nobody" ? std::string() : cleanGame(game);
  std::string& current = steamGames_[userId];
  if (shown == current) return shown;
  current = shown;
  presenceOfUserChangedLocked(userId);
  for (ChatConnection* c : connectionsOfLocked(userId)) sendStateLocked(*c);
  return shown;
}

}  // namespace mervik::devserver
