// The read loop of a connection: receives server events, lets the backend look at the few it
// uses, forwards every event to the page as the exact bytes received and confirms deliveries.

#include <boost/json/object.hpp>

#include "core/client/client.hpp"
#include "core/client/connection/detail/connection.hpp"
#include "core/client/files/attachment_copies.hpp"
#include "core/client/files/file_session.hpp"
#include "core/client/connection/message_receipts.hpp"
#include "core/client/connection/server_event.hpp"
#include "util/json.hpp"
#include "util/json_scan.hpp"
#include "util/log.hpp"

namespace mervik {
namespace {

// Larger avatar pictures in an "avatar" event are not kept.
constexpr std::size_t kMaxAvatarImage = 65536;

// Why a connection ended, for the diagnostics journal (with the close code beside it).
std::string readFailureReason(const Error& err) {
  if (is(err, errWsClosed)) return "signaling-closed";
  if (is(err, errWsReadTimeout)) return "signaling-timeout";
  return "signaling-read-error";
}

}  // namespace

void Client::read(std::shared_ptr<Connection> conn, std::optional<std::chrono::system_clock::time_point> lastInput) {
  std::string reason = "signaling-read-ended";
  int closeCode = 0;
  Context loopCtx = ctx_.withCancel();
  std::thread watcher;
  if (platform_.IdleTime) {
    emitDesktopPresence(conn, lastInput);
    watcher = std::thread([this, loopCtx, conn] { watchPresence(loopCtx, conn); });
  }

  for (;;) {
    auto message = conn->socket->read();
    if (!message) {
      reason = readFailureReason(message.error());
      if (reason == "signaling-closed") closeCode = conn->socket->closeCode();
      break;
    }
    // Messages arrive as well-formed UTF-8 (the socket repairs binary ones). An escaped half of a
    // surrogate pair (a server's cut through an emoji) is a break too: it reads as U+FFFD, as a
    // text decoder shows it, because the page's bridge carries only text and the history keeps JSON.
    repairJsonSurrogateEscapes(*message);
    auto event = decodeServerEvent(*message);
    if (!event) {
      reason = "invalid-server-event";
      break;
    }
    if (voiceEvent(conn, event->type, *message)) continue;

    std::shared_ptr<FileSession> createdFiles;
    if (event->type == "state") {
      std::optional<Error> profileError;
      {
        std::lock_guard lock(mu_);
        if (ws_ == conn) {
          conn->friendId = std::string(event->friendId);
          if (!event->subject.empty() && !event->name.empty()) {
            profileError = rememberStateProfileLocked(conn, *event);
          }
          if (!profileError) {
            platform_.Ring(event->incoming > 0);
            createdFiles = startFileSessionLocked(conn, *event);
            noteSteamAudienceLocked(event->steamAudience);
          }
        }
      }
      if (profileError) {
        reason = "profile-save-error";
        boost::json::object error{{"type", "error"}, {"text", profileError->text()}};
        emitFrom(conn, serializeJson(error));
        break;
      }
    } else if (event->type == "filesChanged") {
      std::lock_guard lock(mu_);
      if (ws_ == conn && files_.live()) files_.live()->signalInbox();
    } else if (event->type == "avatar" && !event->image.empty() && event->image.size() <= kMaxAvatarImage) {
      std::lock_guard lock(mu_);
      if (ws_ == conn) {
        if (!conn->ownAvatarKey.empty() && conn->ownAvatarKey == event->key) {
          accounts_.rememberAvatarLocked(conn->subject, std::string(event->image));
        }
        storeAvatarLocked(event->key, event->image);
      }
    }

    std::shared_ptr<AttachmentCopies> copies;
    if (AttachmentCopies::follows(event->type)) {
      std::lock_guard lock(mu_);
      if (ws_ == conn) copies = files_.copies();
    }
    // A request of the user's other device is answered here and goes no further.
    if (copies && copies->handle(event->type, event->self, event->chatRoom, *message)) continue;

    std::optional<std::string> confirmation;
    if (event->confirmDelivery) {
      std::string friendId;
      {
        std::lock_guard lock(mu_);
        friendId = conn->friendId;
      }
      // The only events decoded as a whole: the messages to confirm lie deeper than the envelope.
      if (auto parsed = parseJson(*message, kServerEventLimits)) confirmation = deliveryConfirmation(*parsed, friendId);
    }

    cacheEvent(conn, event->type, *message);
    emitFrom(conn, std::move(*message));

    if (confirmation) {
      std::lock_guard lock(mu_);
      if (ws_ == conn && !writeLocked(conn, *confirmation)) {
        reason = "signaling-write-error";
        break;
      }
    }

    // Only now: the page must have the "state" that made the session before any file event.
    if (createdFiles) {
      std::lock_guard lock(mu_);
      if (ws_ == conn && files_.live() == createdFiles) startInboxLocked();
    }
  }

  loopCtx.cancel();
  if (watcher.joinable()) watcher.join();
  bool current = false;
  {
    std::lock_guard lock(mu_);
    if (ws_ == conn) {
      current = true;
      logVoiceLocked(reason, closeCode);
      disconnectLocked();
    }
  }
  if (current) {
    if (closeCode != 0) reason += " (" + std::to_string(closeCode) + ")";
    logf("Chat connection ended: %s", reason.c_str());
    emit(conn->session, R"({"type":"offline"})");
  }
}

std::optional<Error> Client::rememberStateProfileLocked(const std::shared_ptr<Connection>& conn,
                                                       const ServerEvent& event) {
  const std::string subject(event.subject);
  if (auto saved = accounts_.rememberProfileLocked(subject, std::string(event.name)); !saved) return saved.error();
  conn->subject = subject;
  conn->ownAvatarKey.clear();
  if (event.hasAvatars) {
    conn->ownAvatarKey = std::string(event.ownAvatar);
    // The server lists the user's own picture when there is one: none means it was removed.
    if (conn->ownAvatarKey.empty()) accounts_.rememberAvatarLocked(subject, "");
  }
  return std::nullopt;
}

void Client::emitFrom(const std::shared_ptr<Connection>& conn, std::string event) {
  std::lock_guard gate(conn->emitMu);
  if (!conn->retired) emit(conn->session, std::move(event));
}

}  // namespace mervik
