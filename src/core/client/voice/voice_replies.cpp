// Transcribed voice-message text for the server: a long answer to a "voiceReplyReady" request,
// and the queue of voice messages waiting for transcription. Both go over the file connection's
// HTTP endpoint "voice-replies" instead of the WebSocket.

#include <boost/json/object.hpp>

#include "core/account/device_name.hpp"
#include "core/attachment/names.hpp"
#include "core/client/client.hpp"
#include "core/client/files/file_session.hpp"
#include "util/json.hpp"

namespace mervik {
namespace {

constexpr std::string_view kVoiceReplies = "voice-replies";
// The largest answer: a voice reply text of 512 KiB with room for its envelope.
constexpr std::size_t kLargestVoiceReply = 528384;
// Set both on the request and on the context it is sent with.
constexpr auto kBackgroundLimit = std::chrono::seconds(12);
constexpr std::size_t kLargestQueue = 2 * 1024 * 1024;

const Error errVoiceCacheUnavailable("Кэш голосовых недоступен");
const Error errBadTranscriptionQueue("Некорректная очередь расшифровки");
const Error errBackgroundQueueUnavailable("Фоновая очередь недоступна");

// The size is checked before parsing, so an overlong command costs no JSON work. A missing "type"
// reads as empty and fails the comparison; a missing or null "text" reads as empty and is left to
// ValidVoiceReply.
bool validVoiceReplyCommand(std::string_view command) {
  if (command.size() > kLargestVoiceReply) return false;
  auto parsed = parseJson(command);
  if (!parsed || !parsed->is_object()) return false;
  const boost::json::object& o = parsed->get_object();
  // A member of another type makes the command undecodable, like a wrong "type".
  const boost::json::value* text = findMemberFold(o, "text");
  if (text != nullptr && !text->is_null() && !text->is_string()) return false;
  return memberString(o, "type").value_or("") == "answerVoiceReply" && ValidVoiceReply(jsonString(text).value_or(""));
}

}  // namespace

Result<void> Client::sendLongVoiceReply(const std::string& session, std::string_view command) {
  if (!validVoiceReplyCommand(command)) return fail(errInvalidMessage);
  auto files = fileConnection(session);
  if (!files) return fail(files.error());
  // The callback accepts the bytes it is handed and drops them: only the request's success
  // matters, not the content of the answer.
  auto sent = (*files)->request(nullptr, "POST", std::string(kVoiceReplies), {}, toBytes(command),
                                [](ByteView) -> Result<void> { return {}; });
  if (!sent) return fail(sent.error());
  return {};
}

// An empty `body` fetches the queue, any other is posted to it. The result is JSON text: "[]" when
// the active account cannot be used, "null" when the server answers 204, otherwise the server's
// own text.
Result<std::string> Client::BackgroundVoice(const std::string& session, const std::string& body) {
  std::shared_ptr<FileSession> files;
  std::string accountToken;
  Config config;
  {
    // Everything the request needs is copied out under the lock, which is released before the
    // network call, so a slow server does not hold up other users of the client. `activeId` and
    // `active` point into the account store and must not be used after this block.
    std::lock_guard lock(mu_);
    const std::string& activeId = accounts_.store().Active;
    const savedAccount* active = accounts_.activeRecord();
    // An account that is locked, protected, expired or without a token gives an empty queue rather
    // than an error.
    if (accounts_.locked() || active == nullptr || active->Protected || active->Expired || active->Token.empty() ||
        activeId == "_legacy") {
      return std::string("[]");
    }
    accountToken = active->Token;
    // With a file session already live, the configuration in `signalConfig_` is used and nothing
    // is loaded. Otherwise one is started for the active account, and its events are emitted under
    // the caller's `session`.
    if (!files_.live()) {
      if (!platform_.LoadConfig) return fail("Не удалось открыть файл подключения");
      auto loaded = platform_.LoadConfig();
      if (!loaded) return fail(loaded.error());
      files_.startLocked(*loaded, "background", activeId,
                         [this, session](const FileEvent& event) { emit(session, event.json()); });
      signalConfig_ = *loaded;
      session_ = session;
    }
    // Read again, because the block above may just have started the session. The shared pointer
    // keeps it alive once the lock is gone.
    files = files_.live();
    config = signalConfig_;
  }
  if (!files) return fail(errVoiceCacheUnavailable);

  auto url = fileRequestUrl(files->base(), std::string(kVoiceReplies), {});
  if (!url) return fail(url.error());
  HttpRequest request;
  request.method = body.empty() ? "GET" : "POST";
  request.url = std::move(*url);
  if (!body.empty()) request.body = toBytes(body);
  request.headers.set("X-Mervik-Device", encodedDeviceName());
  request.headers.set("X-Mervik-Session", accountToken);
  // The account's token travels in its own header; this one carries the token from the
  // connection's configuration and is left out when that is empty.
  if (!config.Token.empty()) request.headers.set("Authorization", "Bearer " + config.Token);
  request.timeLimit = kBackgroundLimit;
  request.maxResponseBytes = kLargestQueue;
  auto response = files->send(ctx_.withTimeout(kBackgroundLimit), std::move(request));
  if (!response) {
    // An answer above 2 MiB is reported as a malformed queue, not as a connection error.
    if (is(response.error(), errResponseTooLarge)) return fail(errBadTranscriptionQueue);
    return fail(response.error());
  }
  if (response->status == 204) return std::string("null");
  if (response->status != 200) return fail(errBackgroundQueueUnavailable);
  // Parsed only to prove that it is JSON; the text is returned exactly as received.
  if (!parseJson(response->text())) return fail(errBadTranscriptionQueue);
  return std::string(response->text());
}

}  // namespace mervik
