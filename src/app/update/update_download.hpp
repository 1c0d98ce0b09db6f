#pragma once
// Fetching a release: the manifest, and the executable in ranges of 128 KiB held near 1 MiB/s.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "app/update/release_manifest.hpp"
#include "net/http_client.hpp"
#include "util/context.hpp"

namespace mervik {

inline constexpr std::size_t kUpdateRangeSize = 128 * 1024;
inline constexpr std::chrono::seconds kUpdateRequestLimit{120};

extern const Error errUpdateRangesStopped;    // "server stopped honoring update ranges"
extern const Error errUpdateByteRange;        // "unexpected update byte range"
extern const Error errUpdateResponseLength;   // "unexpected update response length"
extern const Error errUpdateBinaryMismatch;   // "updated binary does not match the signed manifest"

// The HTTP client options of updates: no redirects, 120 s per request.
HttpClientOptions updateHttpOptions();

// GET `url` with "Cache-Control: no-cache" (and "Accept-Encoding: identity" with a range).
HttpRequest updateGET(const std::string& url);

// The verified manifest of a release newer than `running`; nullopt when the server has none
// (404) or its release is not newer.
[[nodiscard]] Result<std::optional<ReleaseManifest>> fetchUpdateManifest(const Context& ctx, HttpClient& http,
                                                                         const std::string& origin,
                                                                         const std::string& running, ByteView key,
                                                                         std::string_view platform);

// The whole executable of `manifest` from `url`, checked against its size and SHA-256. Nothing
// of a failed download is kept.
[[nodiscard]] Result<Bytes> downloadUpdate(const Context& ctx, HttpClient& http, const std::string& url,
                                           const ReleaseManifest& manifest);

}  // namespace mervik
