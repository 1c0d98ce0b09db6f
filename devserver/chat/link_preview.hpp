#pragma once
// Link previews of chat messages. The first http(s) link of a message gets a preview: for a
// page on a loopback address the devserver fetches it once (bounded in time and size) and reads
// its title, site name, picture, video and inline icon; any other host is never contacted and
// its preview says only what the link itself says (the site's name). Pictures are given as
// addresses of the file buffer's media relay, which is where clients load them from.
//
// Previews are made on one background thread from a short queue (a full queue drops requests),
// so posting a message never waits for a fetch. Thread-safe.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <boost/json/object.hpp>

#include "devserver/chat/chat_types.hpp"
#include "devserver/files/loopback_fetch.hpp"

namespace mervik::devserver {

inline constexpr std::size_t kMaxPreviewPageBytes = 512 * 1024;
inline constexpr std::chrono::milliseconds kPreviewTimeLimit{5000};
inline constexpr std::size_t kPreviewQueue = 32;
inline constexpr std::size_t kMaxPreviewTitle = 200;
// The largest inline icon kept (its Base64 text is what clients draw at most).
inline constexpr std::size_t kMaxPreviewIconBase64 = 6144;

// The "preview" record of messages and events (empty members left out), and back.
boost::json::object previewJson(const LinkPreview& preview);
LinkPreview previewFromJson(const boost::json::object& o);

// The first explicit http(s) link of `text`, cut at white space, angle brackets and quotes and
// stripped of trailing punctuation and unmatched closing brackets; nullopt when there is none.
std::optional<std::string> firstWebLink(std::string_view text);

// What a link says by itself: the site is its host (without "www.").
LinkPreview linkOnlyPreview(std::string_view link);

// The preview of a fetched resource at `link`; `relayOrigin` is the site whose media relay
// serves the picture.
LinkPreview previewOfPage(std::string_view link, std::string_view contentType, std::string_view body,
                          std::string_view relayOrigin);

struct PreviewRequest {
  std::string messageId;
  int revision = 0;
  std::string link;
};

class LinkPreviewer {
 public:
  using Done = std::function<void(const PreviewRequest&, const LinkPreview&)>;
  using Origin = std::function<std::string()>;

  // `fetcher` must outlive the previewer; `done` runs on the previewer's thread.
  LinkPreviewer(LoopbackFetcher& fetcher, Origin origin, Done done);
  ~LinkPreviewer();
  LinkPreviewer(const LinkPreviewer&) = delete;
  LinkPreviewer& operator=(const LinkPreviewer&) = delete;

  // Queues a preview; never blocks. False when the queue is full or the previewer stopped.
  bool request(PreviewRequest request);
  // Drops what is queued, waits for the preview being made and joins the thread. Idempotent.
  void stop();

 private:
  void run();
  LinkPreview make(const std::string& link);

  LoopbackFetcher& fetcher_;
  Origin origin_;
  Done done_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<PreviewRequest> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace mervik::devserver
