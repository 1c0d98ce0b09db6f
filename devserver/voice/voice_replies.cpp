/*
 * Takes voice reply uploads over HTTP and passes each body to the chat service on behalf of one
 * chat user. Screening needs only the request head; handling then settles who is calling, from a
 * file key or from a session, and both ways end in the same upload call. Success is an empty 204,
 * and a refusal is JSON with an error text.
 */
#include "devserver/voice/voice_replies.hpp"

#include <boost/json.hpp>

#include "devserver/chat/chat_service.hpp"
#include "devserver/json_util.hpp"
#include "devserver/site/website.hpp"

namespace mervik::devserver {

namespace json = boost::json;

namespace {

WebResponse refusal(int status, std::string_view text) { return jsonResponse(status, json::object{{"error", text}}); }

WebResponse noContent() {
  WebResponse r;
  r.status = 204;
  return r;
}

}  // namespace

VoiceReplyEndpoint::VoiceReplyEndpoint(ChatService& chat, Website& website, std::string connectionKey)
    : chat_(chat), website_(website), connectionKey_(std::move(connectionKey)) {}

RequestScreen VoiceReplyEndpoint::screen(const WebRequest& head) const {
  RequestScreen screen;
  screen.bodyLimit = kVoiceReplyBodyLimit;
  if (head.method != "GET" && head.method != "POST") {
    WebResponse r = refusal(405, "voice replies take GET or POST");
    // HTTP requires a 405 answer to list the methods that are allowed.
    r.headers.set("Allow", "GET, POST");
    screen.answer = std::move(r);
  }
  return screen;
}

WebResponse VoiceReplyEndpoint::handle(const WebRequest& request) {
  std::string userId;
  // A file key that is present settles the path: an unknown one ends in 403 and does not fall back
  // to the session headers.
  if (auto fileKey = request.header("X-Mervik-Transfer"); !fileKey.empty()) {
    auto caller = chat_.fileCaller(fileKey);
    if (!caller) return refusal(403, "unknown file key");
    if (request.method != "POST" || request.body.empty()) return refusal(400, "the body must be the command");
    userId = caller->userId;
  } else {
    // An empty configured key turns this check off.
    if (!connectionKey_.empty() && bearerToken(request) != connectionKey_) {
      return refusal(403, "the connection key was refused");
    }
    auto who = website_.chatIdentity(request.header("X-Mervik-Session"), request.header("X-Mervik-Device"),
                                     request.peerAddress);
    if (!who) return refusal(401, "the session is not valid; sign in again");
    // The session names an account, but the upload is made under the chat user's member id.
    auto user = chat_.userOf(who->accountId);
    if (!user) return refusal(404, "the account has no chat user");
    // Nothing is ever queued here for transcription in the background.
    if (request.body.empty()) return noContent();
    userId = user->memberId;
  }
  if (auto taken = chat_.voiceReplyUpload(userId, request.body); !taken) return refusal(400, taken.error().text());
  return noContent();
}

}  // namespace mervik::devserver
