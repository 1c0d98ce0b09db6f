#pragma once
// Outgoing fetches of the stand-in service. The devserver never reaches beyond this machine:
// it fetches only from literal loopback addresses (127.0.0.0/8, ::1), without a proxy, without
// following redirects, with a byte cap and a time limit, and at most a few at a time. A link to
// the devserver itself is answered in-process (a fetch back into its own listener could wait for
// a worker that is busy fetching).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "net/http_client.hpp"
#include "net/web_listener.hpp"
#include "util/result.hpp"

namespace mervik::devserver {

// A link the devserver may fetch, in the canonical form it is fetched with.
struct LoopbackLink {
  std::string url;   // scheme://host:port/path?query, no fragment, no credentials
  std::string host;  // as written in the URL ("127.0.0.1", "[::1]")
  std::uint16_t port = 0;
  std::string target;  // path and query
  bool ownListener = false;  // 127.0.0.1 on the devserver's own port
};

// What a link is when it may be fetched: http or https with a literal loopback host and no user
// information; nullopt for everything else (names such as "localhost" included: what a name
// resolves to is not this server's to trust).
std::optional<LoopbackLink> loopbackLink(std::string_view link, std::uint16_t ownPort = 0);

// A link as written in text (non-ASCII letters and the few ASCII characters URLs must escape
// left as they are) in the escaped form URL parsers take.
std::string uriText(std::string_view link);

// Whether `link` parses as an http or https URL with a host and no user information.
bool webLink(std::string_view link);

struct FetchedResource {
  int status = 0;
  std::string contentType;   // as the upstream declared it
  std::string cacheControl;  // every "Cache-Control" value joined with ", "
  std::string body;
};

// The reasons a fetch fails.
extern const Error errNotLoopback;   // the link is not one the devserver fetches
extern const Error errFetchTooLarge;  // the answer was larger than the cap
extern const Error errFetchBusy;      // no fetch slot came free in time

class LoopbackFetcher {
 public:
  // Answers GET requests for the devserver's own paths without the network.
  using LocalRoute = std::function<WebResponse(const std::string& target)>;

  // At most `concurrent` fetches run at once. Keep it below the listener's workers, so a relay
  // answering "busy" at once always leaves a worker for everything else.
  explicit LoopbackFetcher(std::size_t concurrent = 3);

  // The devserver's own port and what answers links to it (called once the listener runs).
  void setOwnListener(std::uint16_t port, LocalRoute local);
  std::uint16_t ownPort() const;

  enum class WhenBusy { Wait, Refuse };
  // GETs `link`: refused unless loopbackLink accepts it; fails beyond `maxBytes` or `timeLimit`;
  // while all slots are taken it waits (within the time limit) or fails with errFetchBusy at
  // once. Any status is an answer.
  [[nodiscard]] Result<FetchedResource> get(std::string_view link, std::size_t maxBytes,
                                            std::chrono::milliseconds timeLimit, const std::string& accept = {},
                                            WhenBusy busy = WhenBusy::Wait);
  // Ends the running fetches and refuses new ones (server stop).
  void shutdown();

 private:
  bool takeSlot(std::chrono::steady_clock::time_point deadline);
  void releaseSlot();

  HttpClient client_;
  Context ctx_ = Context::background().withCancel();
  mutable std::mutex mu_;
  std::condition_variable slotFreed_;
  std::size_t free_;
  std::uint16_t ownPort_ = 0;
  LocalRoute local_;
};

}  // namespace mervik::devserver
