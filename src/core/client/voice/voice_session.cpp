// The voice session of the client: what the page's voice commands open and close, what the
// server's events tell the transport, the transport's events carried to the page and to the
// server, and the captured frames on their way out.

#include <boost/json/object.hpp>

#include "core/client/client.hpp"
#include "core/client/connection/detail/connection.hpp"
#include "core/client/connection/server_event.hpp"
#include "core/client/voice/voice_command.hpp"
#include "core/direct/config.hpp"
#include "core/direct/event.hpp"
#include "core/direct/transport.hpp"
#include "util/base64.hpp"
#include "util/json.hpp"

namespace mervik {

const Error errBadVoiceFrame("Некорректный аудиокадр");

namespace {

namespace json = boost::json;

constexpr std::size_t kFrameBytes = 964;
constexpr std::size_t kFrameText = (kFrameBytes + 2) / 3 * 4;  // 1,288 characters of padded Base64

// The reasons of a server's "error" for "voice" that end even a configured session as themselves.
bool serverEndsVoice(std::string_view reason) {
  return reason == "transferred" || reason == "disconnected" || reason == "removed";
}

// A text member of an event; "" when absent, null or of another type.
std::string textOf(const json::object& o, std::string_view key) {
  return std::string(memberString(o, key).value_or(""));
}

}  // namespace

Result<std::string> Client::prepareVoiceLocked(std::string_view command) {
  auto decoded = decodeVoiceCommand(command);
  if (!decoded) return std::string(command);
  const VoiceCommand& cmd = *decoded;
  const std::shared_ptr<VoiceSession>& current = voice_.session();
  // A command for an air of another voice id (an older one, or another device's) is not ours.
  if (cmd.type == "voice" && !cmd.from.empty() && (!current || cmd.from != current->own)) return std::string(command);
  if (cmd.type == "hangup" || (cmd.type == "voice" && !cmd.enabled)) {
    if (current && current->room == cmd.room) closeVoiceLocked("left");
    return std::string(command);
  }
  if (cmd.type != "voice" || !voice_.supported() || !cmd.experimental) return std::string(command);

  if (!current || current->room != cmd.room) {
    auto transport = settings_.newVoiceTransport ? settings_.newVoiceTransport() : direct::Transport::New();
    if (!transport) return fail(transport.error());
    auto started = voice_.startLocked(std::move(*transport), cmd.room, cmd.muted);
    reapLoopsLocked();
    auto finished = std::make_shared<std::atomic<bool>>(false);
    loops_.push_back(Loop{std::thread([this, started, attempt = session_, finished] {
                            pumpVoice(started, attempt);
                            finished->store(true);
                          }),
                          finished});
  } else if (current->muted != cmd.muted) {
    current->muted = cmd.muted;
    logVoiceLocked("mute-changed");
  }
  return withVoiceKey(command, voice_.session()->transport->PublicKey());
}

bool Client::voiceEvent(const std::shared_ptr<Connection>& conn, std::string_view type, std::string_view raw) {
  if (type != "state" && type != "error" && type != "voiceRelay" && type != "voiceTicket") return false;
  const bool consumes = type == "voiceRelay" || type == "voiceTicket";
  auto parsed = parseJson(raw, kServerEventLimits);
  std::lock_guard lock(mu_);
  if (ws_ != conn) return true;
  if (!parsed || !parsed->is_object()) return consumes;
  const json::object& event = parsed->get_object();
  const std::shared_ptr<VoiceSession>& voice = voice_.session();

  if (type == "state") {
    const json::value* protocol = findMemberFold(event, "voiceProtocol");
    std::optional<std::int64_t> version;
    if (protocol != nullptr && !protocol->is_null()) {
      version = jsonInt64(protocol);
      if (!version) return false;
    }
    std::optional<direct::Config> config;
    if (const json::value* direct = findMemberFold(event, "direct"); direct != nullptr && !direct->is_null()) {
      auto decoded = direct::decodeConfig(*direct);
      if (!decoded) return false;
      config = std::move(*decoded);
    }
    voice_.setSupported(version == 1);
    if (!voice) return false;
    if (config && voice->transport->Configure(*config)) {
      const bool first = voice->own.empty();
      voice->own = config->ID;
      if (first) logVoiceLocked("configured");
    } else if (!voice->own.empty()) {
      // An unconfigured session waits for its configuration; a configured one has lost its place.
      closeVoiceLocked("configuration-lost");
    }
    return false;
  }

  if (type == "error") {
    if (!voice || textOf(event, "command") != "voice") return false;
    const std::string reason = textOf(event, "reason");
    // A configured session ends only when the server ended it; before that, any refusal of the
    // join ends it.
    if (!voice->own.empty() && !serverEndsVoice(reason)) return false;
    closeVoiceLocked(serverEndsVoice(reason) ? reason : "voice-rejected");
    return false;
  }

  // "voiceTicket" and "voiceRelay": for the transport alone.
  const std::string to = textOf(event, "to");
  if (!voice || voice->own.empty() || to != voice->own) return true;
  auto data = base64Decode(textOf(event, "data"));
  if (!data) return true;
  if (type == "voiceTicket") {
    voice->transport->SetTicket(to, *data);
  } else {
    voice->transport->Relay(to, textOf(event, "from"), *data);
  }
  return true;
}

void Client::pumpVoice(std::shared_ptr<VoiceSession> voice, std::string session) {
  using SteadyClock = std::chrono::steady_clock;
  direct::Transport& transport = *voice->transport;
  const bool sampling = voice_.logging();
  const auto interval = settings_.voiceSampleInterval;
  auto nextSample = SteadyClock::now() + interval;
  for (;;) {
    // Without samples the wait only has to notice the end, which closes the queue too.
    const auto until = sampling ? nextSample : SteadyClock::now() + std::chrono::hours(1);
    auto event = transport.Events().pop(until);
    if (transport.Done().closed()) return;
    if (!event) {
      if (transport.Events().closed()) return;
      if (sampling && SteadyClock::now() >= nextSample) {
        nextSample = SteadyClock::now() + interval;
        std::lock_guard lock(mu_);
        if (voice_.session() == voice) logVoiceLocked("sample");
      }
      continue;
    }

    if (event->Type == direct::kEventFrame || event->Type == direct::kEventRoute) {
      json::object out;
      out["type"] = event->Type;
      out["from"] = event->From;
      out["to"] = event->To;
      if (event->Type == direct::kEventFrame) {
        out["data"] = base64Encode(event->Data);
      } else {
        out["route"] = std::string(asText(event->Data));
        std::lock_guard lock(mu_);
        if (voice_.session() == voice) logVoiceLocked("route-changed");
      }
      emit(session, serializeJson(out));
      continue;
    }

    const bool relay = event->Type == direct::kEventRelay;
    json::object out;
    out["type"] = event->Type;
    out["room"] = voice->room;
    out["from"] = event->From;
    out["to"] = event->To;
    if (event->Type == direct::kEventRefresh) {
      out["data"] = nullptr;
    } else {
      out["data"] = base64Encode(event->Data);
    }
    const std::string text = serializeJson(out);
    std::lock_guard lock(mu_);
    // A muted participant is not heard: its relayed frames are not even sent.
    if (voice_.session() != voice || !ws_ || (relay && voice->muted)) continue;
    // A failed write has closed the connection, whose end closes this session.
    if (writeLocked(ws_, text) && relay) ++voice->relaySent;
  }
}

Result<void> Client::SendVoiceFrame(const std::string& session, const std::string& own, const std::string& frame) {
  if (frame.size() != kFrameText) return fail(errBadVoiceFrame);
  auto bytes = base64Decode(frame);
  if (!bytes) return fail(bytes.error());
  std::shared_ptr<direct::Transport> transport;
  {
    std::lock_guard lock(mu_);
    const std::shared_ptr<VoiceSession>& voice = voice_.session();
    if (session != session_ || !voice || voice->muted || own != voice->own) return {};
    transport = voice->transport;
  }
  // Capture never waits for the transport's work while holding the client lock.
  transport->Frame(own, *bytes);
  return {};
}

}  // namespace mervik
