#pragma once
// A fake file buffer service on loopback for tests of the file session: it keeps the user's
// incoming files, stores uploads, serves downloads, takes acknowledgements and withdrawals, and
// can be told to answer with errors, tamper with its upload replies, or stall a download. It
// answers under "/chat/files/", the buffer of the chat address chatUrl(); requests without the
// file key in "X-Mervik-Transfer" get 401.
//
// Thread-safe; the handlers run on the HTTP server's thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/attachment/file.hpp"
#include "core/client/config.hpp"
#include "support/fake_http_server.hpp"

namespace mervik::test {

class FakeFileServer {
 public:
  explicit FakeFileServer(std::string key = "file-key-1");

  // "ws://127.0.0.1:<port>/chat"; its file buffer is "http://127.0.0.1:<port>/chat/files/".
  std::string chatUrl() const;
  Config config() const { return Config{chatUrl(), "", ""}; }
  const std::string& key() const { return key_; }

  // Lists `content` as an incoming file (its Size is set to the content's length unless
  // `size` overrides what the listing says).
  void addIncoming(File file, std::string content, std::optional<std::int64_t> size = std::nullopt);
  // Listed incoming files (acknowledged ones leave the list).
  std::vector<File> incoming() const;
  std::vector<std::string> acknowledged() const;
  std::vector<std::string> withdrawn() const;

  struct Upload {
    std::map<std::string, std::string> query;  // decoded
    std::string body;
    std::string id;  // the identifier answered ("" when refused)
  };
  std::vector<Upload> uploads() const;

  // Answers every later upload with `status` and `body`; nullopt stores them again.
  void setUploadStatus(std::optional<int> status, std::string body = {});
  // Changes the stored file before it is answered to an upload.
  void setUploadReplyEdit(std::function<void(File&)> edit);
  // Holds every later upload reply back for `delay`.
  void setUploadDelay(std::chrono::milliseconds delay);
  // Answers the buffer listing with `status`; nullopt lists it again.
  void setBufferStatus(std::optional<int> status);
  // Sends only the first `bytes` of the download of `id` and then stays silent; nullopt
  // serves it whole again.
  void stallDownload(const std::string& id, std::optional<std::size_t> bytes);

  // Every request, in order; waits as the HTTP server's.
  std::vector<RecordedRequest> requests() const { return http_.requests(); }
  std::size_t countRequests(const std::string& method, const std::string& path) const;
  bool waitForRequests(const std::string& method, const std::string& path, std::size_t count,
                       std::chrono::milliseconds timeout) const;
  // The path of file `id` ("/chat/files/<id>").
  static std::string filePath(const std::string& id) { return "/chat/files/" + id; }
  static constexpr const char* kBufferPath = "/chat/files/";

  void stop() { http_.stop(); }

 private:
  FakeHttpReply handle(const RecordedRequest& request);

  const std::string key_;
  mutable std::mutex mu_;
  struct Stored {
    File file;
    std::string content;
  };
  std::vector<Stored> incoming_;
  std::map<std::string, std::string> contents_;
  std::vector<std::string> acknowledged_;
  std::vector<std::string> withdrawn_;
  std::vector<Upload> uploads_;
  std::optional<int> uploadStatus_;
  std::string uploadBody_;
  std::function<void(File&)> uploadEdit_;
  std::chrono::milliseconds uploadDelay_{0};
  std::optional<int> bufferStatus_;
  std::map<std::string, std::size_t> stalled_;
  std::uint64_t nextId_ = 1;
  FakeHttpServer http_;  // last: its thread stops before the state above goes
};

}  // namespace mervik::test
