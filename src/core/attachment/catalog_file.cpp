#include "core/attachment/catalog_file.hpp"

#include <algorithm>

#include "core/attachment/file.hpp"

namespace mervik {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isSlugChar(char c) { return (c >= 'a' && c <= 'z') || isDigit(c) || c == '-'; }

}  // namespace

bool ValidCatalogFile(std::string_view name, std::string_view suffix) {
  if (name.size() > kCatalogFileMaxBytes || !name.ends_with(suffix)) return false;
  std::string_view stem = name.substr(0, name.size() - suffix.size());
  constexpr std::string_view kPrefix = "sticker-";
  if (!stem.starts_with(kPrefix)) return false;
  stem.remove_prefix(kPrefix.size());
  // The version can only be the whole run of digits at the end: a shorter run would leave a
  // digit, not "v", just before it.
  const auto versionStart = std::find_if_not(stem.rbegin(), stem.rend(), isDigit).base();
  const std::string_view version(versionStart, stem.end());
  if (version.empty()) return false;
  stem.remove_suffix(version.size());
  if (!stem.ends_with("-v")) return false;
  stem.remove_suffix(2);
  return !stem.empty() && std::all_of(stem.begin(), stem.end(), isSlugChar);
}

}  // namespace mervik
