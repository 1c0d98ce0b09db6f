// Conditional and range requests of the local routes on any request headers: the decision is
// one of the five statuses, its body part lies inside the resource, a 206 names exactly that
// part in Content-Range, and HTTP dates that parse format back to the same second.
//
// Input: the first byte picks the method, the next four the resource's size, the next one
// whether it has a Last-Modified (its time from the next four) and an entity tag; the rest is
// "Name: value" lines, each also tried as an HTTP date.

#include <chrono>
#include <cstdlib>
#include <string>

#include "net/http_date.hpp"
#include "net/http_ranges.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::uint32_t word(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 10 || size > 8192) return 0;
  static const char* const methods[] = {"GET", "HEAD", "POST", "PUT"};
  const std::string method = methods[data[0] % 4];
  mervik::HttpResourceInfo resource;
  // Small sizes hit the edges of every range form; the top bit reaches the large ones.
  resource.size = (data[1] & 0x80) != 0 ? std::uint64_t(word(data + 1)) << 20 : word(data + 1) % 4096;
  if ((data[5] & 1) != 0) {
    resource.lastModified = std::chrono::system_clock::time_point(std::chrono::seconds(word(data + 6)));
  }
  if ((data[5] & 2) != 0) resource.etag = (data[5] & 4) != 0 ? "W/\"v1\"" : "\"v1\"";

  const std::string text(reinterpret_cast<const char*>(data + 10), size - 10);
  mervik::HttpHeaders headers;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + start, end - start);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      headers.add(std::string(line.substr(0, colon)), std::string(value));
      // Only dates a system clock time can hold (about 1678 to 2262) are formatted back.
      auto date = mervik::parseHttpDate(value);
      if (date && std::chrono::abs(date->time_since_epoch()) < std::chrono::hours(24 * 365 * 290)) {
        const auto again = mervik::parseHttpDate(
            mervik::formatHttpDate(std::chrono::system_clock::time_point(date->time_since_epoch())));
        check(again.has_value() && *again == *date);
      }
    }
    start = end + 1;
  }

  const auto decision = mervik::evaluateRangeRequest(method, headers, resource);
  const auto contentRange = decision.headers.get("Content-Range");
  switch (decision.status) {
    case 200:
      check(decision.offset == 0 && decision.length == resource.size && !contentRange);
      break;
    case 206: {
      check(decision.length > 0 && decision.offset < resource.size &&
            decision.length <= resource.size - decision.offset);
      const std::string expected = "bytes " + std::to_string(decision.offset) + "-" +
                                   std::to_string(decision.offset + decision.length - 1) + "/" +
                                   std::to_string(resource.size);
      check(contentRange && *contentRange == expected);
      check(method == "GET");
      break;
    }
    case 416:
      check(decision.length == 0 && contentRange && *contentRange == "bytes */" + std::to_string(resource.size));
      break;
    case 304:
    case 412:
      check(decision.length == 0 && !contentRange);
      break;
    default:
      check(false);
  }
  return 0;
}
