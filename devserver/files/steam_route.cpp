// The file buffer's "steam" address, through which a desktop client shares the game it runs:
// PUT "steam?audience=…" chooses who may see it, PATCH {"game": …} says what runs now (empty:
// nothing) and is answered with the game the others are shown.

#include <boost/json.hpp>

#include "devserver/files/file_buffer.hpp"
#include "devserver/json_util.hpp"
#include "util/json.hpp"

namespace mervik::devserver {

namespace json = boost::json;

WebResponse FileBuffer::steam(const FileCaller& caller, const WebRequest& request) {
  if (request.method == "PUT") {
    const std::string audience(request.queryValue("audience").value_or(""));
    if (auto set = chat_.setSteamAudience(caller.userId, audience); !set) {
      return WebResponse::text(400, set.error().text() + "\n");
    }
    return WebResponse::text(200, serializeJson(json::object{{"audience", audience}}), "application/json");
  }
  if (request.method == "PATCH") {
    auto body = parseObject(request.body, kSteamBodyLimit);
    const json::value* game = body ? body->if_contains("game") : nullptr;
    if (game == nullptr || !game->is_string()) return WebResponse::text(400, "Ожидается объект {\"game\": текст}\n");
    const std::string shown = chat_.setSteamGame(caller.userId, std::string(game->get_string()));
    return WebResponse::text(200, serializeJson(json::object{{"game", shown}}), "application/json");
  }
  return WebResponse::text(405, "method not allowed\n");
}

}  // namespace mervik::devserver
