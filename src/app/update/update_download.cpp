#include "app/update/update_download.hpp"

#include <algorithm>
#include <cstring>

#include "app/update/update_version.hpp"
#include "util/crypto/sha256.hpp"
#include "util/hex.hpp"

namespace mervik {

const Error errUpdateRangesStopped("server stopped honoring update ranges");
const Error errUpdateByteRange("unexpected update byte range");
const Error errUpdateResponseLength("unexpected update response length");
const Error errUpdateBinaryMismatch("updated binary does not match the signed manifest");

namespace {

using Clock = std::chrono::steady_clock;

// Answers one range request into buffer[start, end] (inclusive), or from 0 to the end of the
// buffer when the server sends the whole file with 200 to the first request. Returns the index
// after the last byte written.
Result<std::size_t> readUpdateRange(const Context& ctx, HttpClient& http, const std::string& url, Bytes& buffer,
                                    std::size_t start, std::size_t end) {
  HttpRequest request = updateGET(url);
  request.headers.set("Range", "bytes=" + std::to_string(start) + "-" + std::to_string(end));
  request.headers.set("Accept-Encoding", "identity");
  request.receiveBufferSize = kUpdateRangeSize;

  std::size_t position = start;
  std::size_t stop = end + 1;  // one past the last expected byte
  std::optional<Error> failure;
  // The time the previous wait ended, or the request was sent.
  Clock::time_point mark = Clock::now();

  // The client wraps a callback's error in the request's address; the texts here stand alone.
  auto refuse = [&failure](Error err) -> Result<void> {
    failure = err;
    return fail(std::move(err));
  };
  request.onHeaders = [&](int status, const HttpHeaders& headers) -> Result<void> {
    if (status == 200) {
      if (start != 0) return refuse(errUpdateRangesStopped);
      stop = buffer.size();
      return {};
    }
    if (status == 206) {
      const std::string expected = "bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" +
                                   std::to_string(buffer.size());
      auto range = headers.get("Content-Range");
      if (!range || *range != expected) return refuse(errUpdateByteRange);
      return {};
    }
    return refuse(Error("update download returned HTTP " + std::to_string(status)));
  };
  request.bodySink = [&](ByteView chunk) -> Result<void> {
    while (!chunk.empty()) {
      if (position >= stop) return refuse(errUpdateResponseLength);
      const std::size_t n = std::min({chunk.size(), stop - position, kUpdateRangeSize});
      std::memcpy(buffer.data() + position, chunk.data(), n);
      position += n;
      chunk = chunk.subspan(n);
      if (position >= buffer.size()) continue;  // the piece that ends the file is not paced
      // Near 1 MiB/s: the time this piece is worth at that rate less the time it took, and at
      // least half of that time, so a slow server is not hammered either.
      const auto elapsed = Clock::now() - mark;
      const auto worth = std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1) * static_cast<double>(n) /
                                                                     (1024.0 * 1024.0));
      const auto wait = std::max(worth - elapsed, Clock::duration(elapsed / 2));
      if (wait > Clock::duration::zero() && !ctx.sleepFor(wait)) return refuse(*ctx.err());
      mark = Clock::now();
    }
    return {};
  };
  auto response = http.send(ctx, std::move(request));
  if (failure) return fail(*failure);
  if (!response) return fail(response.error());
  if (position != stop) return fail(errUpdateResponseLength);
  return position;
}

}  // namespace

HttpClientOptions updateHttpOptions() {
  HttpClientOptions options;
  options.followRedirects = false;
  options.timeLimit = kUpdateRequestLimit;
  return options;
}

HttpRequest updateGET(const std::string& url) {
  HttpRequest request;
  request.url = url;
  request.headers.set("Cache-Control", "no-cache");
  request.followRedirects = false;
  request.timeLimit = kUpdateRequestLimit;
  return request;
}

Result<std::optional<ReleaseManifest>> fetchUpdateManifest(const Context& ctx, HttpClient& http,
                                                           const std::string& origin, const std::string& running,
                                                           ByteView key, std::string_view platform) {
  HttpRequest request = updateGET(origin + "/api/desktop/update");
  // At most one byte more than a manifest may hold, which tells an oversized answer from a full
  // one. Only a 200 answer is held to that: another status is the result whatever its body.
  int status = 0;
  std::string body;
  bool oversized = false;
  request.onHeaders = [&status](int answered, const HttpHeaders&) -> Result<void> {
    status = answered;
    return {};
  };
  request.bodySink = [&](ByteView chunk) -> Result<void> {
    if (status != 200) return {};
    const std::size_t room = kMaxManifestBytes + 1 - body.size();
    body.append(asText(chunk.first(std::min(room, chunk.size()))));
    if (chunk.size() > room || body.size() > kMaxManifestBytes) {
      oversized = true;
      return fail(errInvalidManifest);
    }
    return {};
  };
  auto response = http.send(ctx, std::move(request));
  if (oversized) return fail(errInvalidManifest);
  if (!response) return fail(response.error());
  if (response->status == 404) return std::optional<ReleaseManifest>();
  if (response->status != 200) return fail("update manifest returned HTTP " + std::to_string(response->status));
  auto manifest = parseManifest(body);
  if (!manifest) return fail(manifest.error());
  if (auto verified = manifest->verify(key, platform); !verified) return fail(verified.error());
  if (!newerUpdate(manifest->Version, running)) return std::optional<ReleaseManifest>();
  return std::optional<ReleaseManifest>(std::move(*manifest));
}

Result<Bytes> downloadUpdate(const Context& ctx, HttpClient& http, const std::string& url,
                             const ReleaseManifest& manifest) {
  if (manifest.Size <= 0 || manifest.Size > kMaxReleaseSize) return fail(errInvalidSizeOrChecksum);
  Bytes buffer(static_cast<std::size_t>(manifest.Size));
  std::size_t position = 0;
  while (position < buffer.size()) {
    const std::size_t end = std::min(position + kUpdateRangeSize, buffer.size()) - 1;
    auto next = readUpdateRange(ctx, http, url, buffer, position, end);
    if (!next) return fail(next.error());
    position = *next;
  }
  if (buffer.size() != static_cast<std::size_t>(manifest.Size) || hexEncode(sha256(buffer)) != manifest.SHA256) {
    return fail(errUpdateBinaryMismatch);
  }
  return buffer;
}

}  // namespace mervik
