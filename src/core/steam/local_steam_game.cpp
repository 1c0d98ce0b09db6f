#include "core/steam/local_steam_game.hpp"

#include <charconv>
#include <set>
#include <string_view>
#include <vector>

#include "core/steam/key_values.hpp"

namespace mervik {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kManifestPairs = 64;
constexpr std::size_t kMaxNameCodePoints = 200;

// An unsigned decimal number of 32 bits, digits only.
std::optional<std::uint32_t> decimal32(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::uint32_t> number(const KeyValue* entry) {
  if (entry == nullptr || entry->block) return std::nullopt;
  return decimal32(entry->text);
}

// A folder path as Steam wrote it, made comparable: normalised, without a trailing slash;
// nullopt when it is not absolute.
std::optional<fs::path> cleanFolder(std::string_view text) {
  if (text.empty()) return std::nullopt;
  fs::path path = fs::path(text).lexically_normal();
  if (!path.is_absolute()) return std::nullopt;
  if (path.has_relative_path() && !path.has_filename()) path = path.parent_path();
  return path;
}

// The length of the UTF-8 sequence led by `lead`; 1 for a byte that leads none, so a damaged
// name is still cut at a byte.
std::size_t sequenceLength(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
  if (lead >= 0xC2) return 2;
  return 1;
}

bool isSpace(char32_t c) { return c == ' ' || c == '\t' || c == 0xA0 || (c >= 0x2000 && c <= 0x200A) || c == 0x3000; }

// The name without C0/C1 control characters, trimmed, at most kMaxNameCodePoints characters.
std::string displayName(std::string_view raw) {
  std::vector<std::string_view> chars;
  for (std::size_t i = 0; i < raw.size();) {
    std::size_t n = std::min(sequenceLength(static_cast<unsigned char>(raw[i])), raw.size() - i);
    const std::string_view ch = raw.substr(i, n);
    i += n;
    const auto b0 = static_cast<unsigned char>(ch[0]);
    if (b0 < 0x20 || b0 == 0x7F) continue;
    // U+0080..U+009F are C2 80..C2 9F.
    if (ch.size() == 2 && b0 == 0xC2 && static_cast<unsigned char>(ch[1]) <= 0x9F) continue;
    chars.push_back(ch);
  }
  auto spaceAt = [&](std::size_t k) {
    const std::string_view ch = chars[k];
    if (ch.size() == 1) return isSpace(static_cast<unsigned char>(ch[0]));
    if (ch == "\xC2\xA0" || ch == "\xE3\x80\x80") return true;
    // U+2000..U+200A: E2 80 80..E2 80 8A.
    return ch.size() == 3 && ch[0] == '\xE2' && ch[1] == '\x80' && static_cast<unsigned char>(ch[2]) <= 0x8A;
  };
  std::size_t first = 0, last = chars.size();
  while (first < last && spaceAt(first)) ++first;
  while (last > first && spaceAt(last - 1)) --last;
  std::string out;
  for (std::size_t k = first; k < last && k - first < kMaxNameCodePoints; ++k) out += chars[k];
  return out;
}

}  // namespace

SteamRegistryValues readSteamRegistry(const fs::path& path) {
  SteamRegistryValues values;
  auto document = readKeyValueFile(path);
  if (!document) return values;
  const KeyValue* steam = findPath(*document, {"Registry", "HKCU", "Software", "Valve", "Steam"});
  if (steam == nullptr || !steam->block) return values;
  values.runningAppId = number(findKey(steam->children, "RunningAppID"));
  values.clientPid = number(findPath(steam->children, {"ActiveProcess", "pid"}));
  if (const KeyValue* folder = findKey(steam->children, "SteamPath"); folder != nullptr && !folder->block) {
    values.steamPath = folder->text;
  }
  return values;
}

std::string manifestGameName(const fs::path& library, std::uint32_t appId) {
  auto document = readKeyValueFile(library / "steamapps" / ("appmanifest_" + std::to_string(appId) + ".acf"));
  if (!document) return "";
  auto pairs = keyValuePairs(*document);
  if (pairs.size() > kManifestPairs) pairs.resize(kManifestPairs);
  const std::string* name = nullptr;
  const std::string* id = nullptr;
  for (const auto& [key, value] : pairs) {
    if (equalsIgnoringCase(key, "name")) name = &value;
    if (equalsIgnoringCase(key, "appid")) id = &value;
  }
  if (name == nullptr || id == nullptr || decimal32(*id) != appId) return "";
  return displayName(*name);
}

std::string findSteamGameName(const std::string& steamFolder, std::uint32_t appId) {
  auto steam = cleanFolder(steamFolder);
  if (!steam) return "";
  if (std::string name = manifestGameName(*steam, appId); !name.empty()) return name;
  std::set<fs::path> seen{*steam};
  for (const fs::path& list : {*steam / "steamapps" / "libraryfolders.vdf", *steam / "config" / "libraryfolders.vdf"}) {
    auto document = readKeyValueFile(list);
    if (!document) continue;
    for (const auto& [key, value] : keyValuePairs(*document)) {
      // Older lists number their libraries ("1" "/path"); newer ones give each a "path".
      if (!decimal32(key) && !equalsIgnoringCase(key, "path")) continue;
      auto library = cleanFolder(value);
      if (!library || !seen.insert(*library).second) continue;
      if (std::string name = manifestGameName(*library, appId); !name.empty()) return name;
    }
  }
  return "";
}

std::string detectLocalSteamGame(const SteamClientHost& host) {
  const fs::path registry = host.registryDocument();
  const SteamRegistryValues first = readSteamRegistry(registry);
  if (!first.runningAppId || *first.runningAppId == 0) return "";
  // A client that crashed leaves its last game behind in the registry.
  if (!first.clientPid || *first.clientPid == 0 || !host.runsSteamClient(*first.clientPid)) return "";
  if (!first.steamPath) return "";
  std::string name = findSteamGameName(*first.steamPath, *first.runningAppId);
  if (name.empty()) return "";
  // The game may have ended or changed while its manifest was read.
  if (readSteamRegistry(registry).runningAppId != first.runningAppId) return "";
  return name;
}

}  // namespace mervik
