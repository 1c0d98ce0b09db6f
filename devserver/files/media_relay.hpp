#pragma once
// The linked-media relay of the file buffer: "GET /ws/files/media/preview/<link>" and
// "/ws/files/media/sticker/<link>", the link as unpadded URL-safe Base64, for a caller with a
// valid file key. The devserver fetches the link itself (loopback hosts only, see
// loopback_fetch.hpp) and answers its bytes with the upstream type and "Cache-Control", so a
// client never contacts the host a message links to.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "devserver/chat/chat_service.hpp"
#include "devserver/files/loopback_fetch.hpp"
#include "net/web_listener.hpp"

namespace mervik::devserver {

inline constexpr std::string_view kMediaRelayPrefix = "/ws/files/media/";
inline constexpr std::size_t kMaxRelayedBytes = 31457280;
inline constexpr std::chrono::milliseconds kRelayTimeLimit{10000};
// The longest link the relay takes (as a client sends it).
inline constexpr std::size_t kMaxRelayedLink = 12000;

// The relay path of `link` under `origin`: origin + "/ws/files/media/" + kind + "/" + Base64.
std::string mediaRelayAddress(std::string_view origin, std::string_view kind, std::string_view link);
// The link a relay path's Base64 part names; nullopt when it is not unpadded URL-safe Base64 of
// an http(s) link of at most kMaxRelayedLink characters.
std::optional<std::string> relayedLink(std::string_view encoded);

class MediaRelay {
 public:
  // Both must outlive the relay.
  MediaRelay(ChatService& chat, LoopbackFetcher& fetcher);

  // Requests whose path begins with kMediaRelayPrefix.
  WebResponse handle(const WebRequest& request);

 private:
  ChatService& chat_;
  LoopbackFetcher& fetcher_;
};

}  // namespace mervik::devserver
