/*
 * Builds a list of candidate paths, reads the first one present under a size limit and decodes it
 * into a Config. That file settles the outcome: if it is unreadable or corrupt, the search ends
 * with an error rather than trying the next. Only the absence of a file nobody named moves the
 * search on.
 */
#include "app/connection_file.hpp"

#include <array>

#include "core/account/service_hosts.hpp"
#include "util/atomic_file.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace mervik {
namespace {

// Far above any real file (a URL, a key and a few PEM certificates).
constexpr std::size_t kMaxConnectionFile = 1024 * 1024;

Result<Config> decodeConnectionFile(std::string_view text) {
  // Editors on some systems start UTF-8 files with a byte order mark.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  auto parsed = parseJson(text);
  if (!parsed || !parsed->is_object()) return fail(errConnectionFileCorrupt);
  const auto& object = parsed->get_object();
  Config out;
  const std::pair<const char*, std::string*> fields[] = {
      {"url", &out.URL}, {"token", &out.Token}, {"certificate", &out.Certificate}};
  // A missing or null member leaves the field as Config initialises it, while any other non-string
  // value rejects the whole file: {"url": "x", "token": 5} is corrupt, not half used.
  for (const auto& [key, target] : fields) {
    const auto* value = findMemberFold(object, key);
    if (value == nullptr || value->is_null()) continue;
    if (!value->is_string()) return fail(errConnectionFileCorrupt);
    *target = std::string(value->get_string());
  }
  return out;
}

}  // namespace

const Error errConnectionFileUnreadable("Не удалось открыть файл подключения");
const Error errConnectionFileCorrupt("Повреждён файл подключения");

std::string defaultServerURL() { return "wss://" + std::string(kServiceMainHost) + "/ws"; }

Result<Config> config(const std::filesystem::path& executable, const EnvLookup& env) {
  std::vector<std::filesystem::path> candidates;
  bool named = false;
  // An empty variable counts as unset, so an empty MERVIK_CONFIG still lets PALEM_CONFIG name the
  // file.
  for (const char* variable : {"MERVIK_CONFIG", "PALEM_CONFIG"}) {
    auto value = env ? env(variable) : std::nullopt;
    if (value && !value->empty()) {
      candidates.emplace_back(*value);
      named = true;
      break;
    }
  }
  if (!named) {
    const auto folder = executable.parent_path();
    for (const auto& dir : {folder, folder / ".secrets"}) {
      candidates.push_back(dir / "mervik-client.json");
      candidates.push_back(dir / "palem-client.json");
    }
  }

  for (const auto& candidate : candidates) {
    auto data = readFileLimited(candidate, kMaxConnectionFile);
    if (!data) {
      if (!named && is(data.error(), errFileNotFound)) continue;
      // The returned error is a general one, so the path and the underlying cause are kept only in
      // the log.
      logf("Connection file %s: %s", candidate.c_str(), data.error().text().c_str());
      return fail(errConnectionFileUnreadable);
    }
    return decodeConnectionFile(asText(*data));
  }
  return Config{defaultServerURL(), "", ""};
}

}  // namespace mervik
