// The Client's side of game sharing: the audience the user chooses and the game published
// through the live connection's file session.

#include "core/client/steam/steam.hpp"

#include <boost/json/object.hpp>

#include "core/client/client.hpp"
#include "core/client/files/file_session.hpp"
#include "util/json.hpp"

namespace mervik {

const Error errSteamAudience("Некорректная видимость игрового статуса");
const Error errSteamGameReply("Не удалось прочитать статус игры Steam");

namespace {

// The server's answers here are a small object at most; the rest is not read.
constexpr std::size_t kSteamReplyBytes = 4096;

// Keeps the first 4096 bytes and drops the rest while still reporting success, so a long answer
// does not abort the request. With 4000 bytes held, a chunk of 200 adds 96. `out` is captured by
// reference and must outlive the request.
HttpBodySink cappedSink(std::string& out) {
  return [&out](ByteView chunk) -> Result<void> {
    const std::size_t room = kSteamReplyBytes - std::min(kSteamReplyBytes, out.size());
    out.append(reinterpret_cast<const char*>(chunk.data()), std::min(room, chunk.size()));
    return {};
  };
}

}  // namespace

bool validSteamAudience(std::string_view audience) {
  return audience == "nobody" || audience == "friends" || audience == "everyone";
}

bool steamAudienceShares(std::string_view audience) { return audience == "friends" || audience == "everyone"; }

// Runs under mu_. A record belongs to one file session; for another session a fresh one starts
// with sharing off and no game sent. Callers still holding the old record keep it alive through
// their own pointer.
std::shared_ptr<SteamSharing> Client::steamSharingLocked(const std::shared_ptr<FileSession>& files) {
  if (!steam_ || steam_->owner.lock() != files) steam_ = std::make_shared<SteamSharing>(files);
  return steam_;
}

void Client::noteSteamAudienceLocked(std::string_view audience) {
  if (files_.live()) steamSharingLocked(files_.live())->enabled.store(steamAudienceShares(audience));
}

// Both halves are taken under one hold of mu_, so they belong to the same connection. The lock is
// released on return, before any request is made.
Result<std::pair<std::shared_ptr<FileSession>, std::shared_ptr<SteamSharing>>> Client::steamConnection(
    const std::string& session) {
  std::lock_guard lock(mu_);
  auto files = files_.connectionLocked(session, session_);
  if (!files) return fail(files.error());
  return std::pair(*files, steamSharingLocked(*files));
}

// Choosing nobody clears `enabled` before waiting for the Steam lock, and it stays cleared if the
// request fails. The other choices do not raise it here; that happens in noteSteamAudienceLocked.
Result<void> Client::SetLocalSteamAudience(const std::string& session, const std::string& audience) {
  if (!validSteamAudience(audience)) return fail(errSteamAudience);
  auto connection = steamConnection(session);
  if (!connection) return fail(connection.error());
  auto& [files, sharing] = *connection;
  // Sharing stops now, not when the server answers: a sample running meanwhile sends nothing.
  if (audience == "nobody") sharing->enabled.store(false);
  std::lock_guard steamLock(sharing->mu);
  std::string ignored;
  auto answer = files->request(nullptr, "PUT", "steam", {{"audience", audience}}, std::nullopt, cappedSink(ignored));
  if (!answer) return fail(answer.error());
  return {};
}

Result<std::string> Client::ShareLocalSteamGame(const std::string& session, const std::function<std::string()>& detect) {
  auto connection = steamConnection(session);
  if (!connection) return fail(connection.error());
  auto& [files, sharing] = *connection;
  std::lock_guard steamLock(sharing->mu);
  std::string game;
  // The lookup runs under the Steam lock but not under mu_, so a slow one does not hold up the
  // rest of the Client.
  if (detect && sharing->enabled.load() && !files->context().done()) game = detect();
  // The audience may have become nobody while the game was looked up.
  if (!sharing->enabled.load()) game.clear();
  // No game now and none sent before: the server has nothing to clear, so no request is made.
  if (game.empty() && !sharing->gameSent) return std::string();

  // Set before the request: if the answer is lost, the server may still have the game, and the
  // next empty sample must send its end.
  if (!game.empty()) sharing->gameSent = true;
  const Bytes body = toBytes(serializeJson(boost::json::object{{"game", game}}));
  std::string reply;
  auto answer = files->request(nullptr, "PATCH", "steam", {}, ByteView(body), cappedSink(reply));
  if (!answer) return fail(answer.error());
  auto parsed = parseJson(reply);
  const boost::json::object* object = parsed ? parsed->if_object() : nullptr;
  const boost::json::value* shown = object ? object->if_contains("game") : nullptr;
  if (shown == nullptr || !shown->is_string()) return fail(errSteamGameReply);
  std::string confirmed(shown->as_string());
  // The server's answer decides, not the game sent. An empty one means nothing is shown, so later
  // empty samples stay silent.
  sharing->gameSent = !confirmed.empty();
  return confirmed;
}

}  // namespace mervik
