#pragma once
// "/ws/files/voice-replies": where clients upload voice-message transcriptions that do not fit a
// chat message, and where a client without a chat connection asks for queued transcription work.
//
//   POST with X-Mervik-Transfer (a live connection's file key): the body is one whole
//     "answerVoiceReply" command; 204 when taken, 400/404 when it is no such command, 403
//     without a known file key.
//   GET or POST with X-Mervik-Session (a sign-in token, plus the connection key as a bearer
//     credential when the server has one): the background queue. This server never queues
//     transcriptions, so GET answers 204; a POST body must again be an "answerVoiceReply"
//     command. 401 for an unknown session, 403 for a wrong connection key.

#include <cstddef>
#include <string>
#include <string_view>

#include "net/web_listener.hpp"

namespace mervik::devserver {

class ChatService;
class Website;

inline constexpr std::string_view kVoiceRepliesPath = "/ws/files/voice-replies";
// The longest upload a client makes.
inline constexpr std::size_t kVoiceReplyBodyLimit = 528'384;

class VoiceReplyEndpoint {
 public:
  // `chat` and `website` must outlive the endpoint.
  VoiceReplyEndpoint(ChatService& chat, Website& website, std::string connectionKey);

  // Answers a wrong method before the body is read, and bounds the body.
  RequestScreen screen(const WebRequest& head) const;
  WebResponse handle(const WebRequest& request);

 private:
  ChatService& chat_;
  Website& website_;
  std::string connectionKey_;
};

}  // namespace mervik::devserver
