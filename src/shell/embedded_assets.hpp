#pragma once
// The page's files, compiled into the executable at build time.

#include <cstdint>
#include <span>
#include <string_view>

namespace mervik::shell {

struct EmbeddedAsset {
  std::string_view path;  // the web path, e.g. "/index.html"
  std::span<const std::uint8_t> data;
};

// Every embedded file, sorted by path. The data lives for the whole process.
std::span<const EmbeddedAsset> embeddedAssets();

}  // namespace mervik::shell
