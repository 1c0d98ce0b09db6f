#pragma once
// The devserver as the release server of the desktop client: a manifest signed with the test
// key at "/api/desktop/update" and the executable, with byte ranges, at the download path.
// Tests can make either answer faulty.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/web_listener.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"

namespace mervik::devserver {

inline constexpr const char* kReleaseManifestPath = "/api/desktop/update";
inline constexpr const char* kDefaultReleaseDownloadPath = "/downloads/mervik-linux-amd64";
inline constexpr const char* kDefaultReleasePlatform = "linux-amd64";

enum class ReleaseFault {
  None,
  WrongSignature,  // the signature of another payload
  WrongSize,       // a signed manifest whose size is one byte more than the file's
  WrongDigest,     // a signed manifest with another file's SHA-256
  TruncatedBody,   // range answers end halfway (the connection is cut)
  StalledBody,     // range answers never come (until the fault is cleared or the server stops)
  WholeFile,       // every download request gets 200 with the whole file
  WholeFileLater,  // the first range is honoured, later ones get 200 with the whole file
  UpperCaseDigest, // the SHA-256 in upper case, signed as such
};

[[nodiscard]] Result<ReleaseFault> parseReleaseFault(std::string_view name);

struct ReleaseSettings {
  Bytes executable;
  std::string version;
  std::string platform = kDefaultReleasePlatform;
  ReleaseFault fault = ReleaseFault::None;
};

class ReleaseServer {
 public:
  ReleaseServer() = default;
  ~ReleaseServer();

  // Serves `settings` from now on; an empty version means no release (404).
  void set(ReleaseSettings settings);
  void setFault(ReleaseFault fault);
  // The release as loaded from a file (--release FILE --release-version X.Y.Z).
  [[nodiscard]] Result<void> load(const std::filesystem::path& file, const std::string& version);
  // Ends stalled answers and refuses to stall again.
  void stop();

  // The "Range" header of every download request so far (empty for none), in order.
  std::vector<std::string> downloadRanges() const;
  // The manifest as it is answered now (nullopt without a release).
  std::optional<std::string> manifestText() const;

  bool handles(const std::string& path) const;
  WebResponse handle(const WebRequest& request);

 private:
  WebResponse download(const WebRequest& request);

  mutable std::mutex mu_;
  std::condition_variable changed_;
  ReleaseSettings settings_;
  std::string downloadPath_ = kDefaultReleaseDownloadPath;
  std::vector<std::string> ranges_;
  bool stopped_ = false;
};

}  // namespace mervik::devserver
