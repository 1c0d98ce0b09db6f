// The connection file on any bytes: reading it never crashes, a file that is not the JSON object
// of a connection configuration is refused as corrupt, and the server address and certificate
// it names are validated without crashing (a valid address is ws or wss, lower case, with a
// host; a certificate's roots re-encode to the same roots).

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/connection_file.hpp"
#include "core/client/connection/endpoint.hpp"
#include "util/error.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// The scratch folder goes when the fuzzer ends normally (a crash leaves it for a look).
struct RemovedAtExit {
  std::filesystem::path path;
  ~RemovedAtExit() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// Memory-backed when the system has it: the target writes files on every input.
std::filesystem::path scratch() {
  std::error_code ec;
  if (std::filesystem::is_directory("/dev/shm", ec)) return "/dev/shm";
  return std::filesystem::temp_directory_path();
}

const std::filesystem::path& file() {
  static const std::filesystem::path made = [] {
    std::string pattern = (scratch() / "mervik-cf-fuzz-XXXXXX").string();
    check(::mkdtemp(pattern.data()) != nullptr);
    static const RemovedAtExit cleanup{pattern};
    return std::filesystem::path(pattern) / "mervik-client.json";
  }();
  return made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 65536) return 0;
  {
    std::ofstream out(file(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const mervik::EnvLookup env = [](const std::string& name) -> std::optional<std::string> {
    if (name == "MERVIK_CONFIG") return file().string();
    return std::nullopt;
  };
  auto config = mervik::config(file(), env);
  if (!config) {
    check(mervik::is(config.error(), mervik::errConnectionFileCorrupt));
    return 0;
  }
  auto endpoint = mervik::endpoint(*config);
  if (!endpoint) return 0;
  check(endpoint->scheme == "ws" || endpoint->scheme == "wss");
  check(!endpoint->host.empty());
  if (endpoint->trustedRootsPem) {
    check(!endpoint->trustedRootsPem->empty());
    check(mervik::certificatesFromPem(*endpoint->trustedRootsPem) == *endpoint->trustedRootsPem);
  }
  return 0;
}
