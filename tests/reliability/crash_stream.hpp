#pragma once
// What the crash worker writes, so the test can tell every committed item from a damaged one.

#include <cstdio>
#include <string>

#include "core/attachment/file.hpp"

namespace mervik::crash_stream {

inline constexpr const char* kRoom = "r1";
inline constexpr int kFileEvery = 7;

inline std::string messageId(int n) { return "m" + std::to_string(n); }

inline std::string messageText(int n) { return "message " + std::to_string(n) + " " + std::string(n % 300, 't'); }

// Message n, a second after message n-1.
inline std::string messageEvent(int n) {
  char time[40];
  std::snprintf(time, sizeof time, "2024-05-01T%02d:%02d:%02dZ", (n / 3600) % 24, (n / 60) % 60, n % 60);
  return std::string(R"({"type":"message","room":")") + kRoom + R"(","message":{"id":")" + messageId(n) +
         R"(","time":")" + time + R"(","text":")" + messageText(n) + "\"}}";
}

// The document of event n: a 24-digit hex id and a body of some hundred kilobytes, so kills
// land in the middle of downloads too.
inline File file(int n) {
  char id[32];
  std::snprintf(id, sizeof id, "%024x", n);
  File f;
  f.ID = id;
  f.Name = "doc-" + std::to_string(n) + ".pdf";
  f.Kind = "document";
  return f;
}

inline std::string fileContent(int n) {
  return "%PDF-1.4 document " + std::to_string(n) + " " + std::string(64 * 1024 + n * 997 % 65536, 'd');
}

}  // namespace mervik::crash_stream
