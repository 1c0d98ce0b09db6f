#pragma once
// The speech-recognition encoder the website offers at
// "/assets/modules/gigaam-v3-e2e-rnnt-compact-int8.onnx" (the client's second source), with
// byte ranges, and faults tests can switch on through "/control/speech-model":
//   {"fault": "none" | "size" | "digest" | "stall" | "truncate" | "missing"}
//   size: one byte short (and says so); digest: one byte changed, same size; stall: the answer
//   never comes (the request is held until the fault is cleared or the server stops);
//   truncate: half the body, then the connection is cut; missing: 404.
// GET "/control/speech-model" tells the served file's size and SHA-256.

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "net/web_listener.hpp"

namespace mervik::devserver {

inline constexpr std::string_view kSpeechModelPath = "/assets/modules/gigaam-v3-e2e-rnnt-compact-int8.onnx";
inline constexpr std::string_view kSpeechModelControlPath = "/control/speech-model";

class SpeechModelRoute {
 public:
  // `encoder`: the file to offer; a missing file makes the route answer 404.
  explicit SpeechModelRoute(std::filesystem::path encoder);
  ~SpeechModelRoute();

  WebResponse handle(const WebRequest& request);
  WebResponse control(const WebRequest& request);
  // Releases held requests (the server is stopping).
  void stop();

 private:
  const std::filesystem::path encoder_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string fault_ = "none";
  bool stopping_ = false;
};

}  // namespace mervik::devserver
