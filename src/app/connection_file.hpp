#pragma once
// The connection file: which chat server this installation talks to, with its connection key and
// the certificate to trust. Read on every connection, so edits take effect on the next one.

#include <filesystem>

#include "core/client/config.hpp"
#include "platform/folders.hpp"
#include "util/result.hpp"

namespace mervik {

extern const Error errConnectionFileUnreadable;  // "Не удалось открыть файл подключения"
extern const Error errConnectionFileCorrupt;     // "Повреждён файл подключения"

// The file named by MERVIK_CONFIG (else PALEM_CONFIG) when set; otherwise the first that exists
// of mervik-client.json, palem-client.json, .secrets/mervik-client.json and
// .secrets/palem-client.json beside `executable`; without any of them the default server with
// no key and no certificate. A named file that is missing, or a file that cannot be read, gives
// errConnectionFileUnreadable; one that is not the JSON object of a Config gives
// errConnectionFileCorrupt.
[[nodiscard]] Result<Config> config(const std::filesystem::path& executable, const EnvLookup& env);

// "wss://" + the service's main host + "/ws".
std::string defaultServerURL();

}  // namespace mervik
