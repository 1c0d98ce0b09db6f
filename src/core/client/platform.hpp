#pragma once
// Platform: the host operations and settings the shell hands to the core at creation. The core
// copies the record in `Client::New` and never changes it. Operations left empty are absent:
// the core checks before calling (and substitutes a do-nothing `Ring`).

#include <boost/json/value.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/account/service.hpp"
#include "core/client/config.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"

namespace mervik {

class AccountWindow;
struct VoiceDiagnostic;
class Aead;

// System idle time: the time since the last user input, or nullopt when the system cannot say.
using IdleTimeSource = std::function<std::optional<std::chrono::milliseconds>()>;

struct Platform {
  std::string Device;                     // "desktop" (the core also knows "mobile")
  std::shared_ptr<AccountWindow> Window;  // this window's account selection, may be absent
  std::function<Result<Config>()> LoadConfig;      // the connection file loader
  std::function<Result<Service>()> Website;        // the website origin
  std::function<Result<void>(const std::string& name, const std::string& value)> StoreToken;
  std::function<void(const std::string& url)> OpenURL;
  std::function<Result<std::string>()> OpenFile;                           // "" when cancelled
  std::function<Result<std::string>(const std::string& suggested)> SaveFile;  // "" when cancelled
  // Emits the shell event "mervik" with (session, event). The event is JSON text, passed
  // through unchanged (server events are forwarded as the exact bytes received). Any thread;
  // it must not call back into the Client.
  std::function<void(const std::string& session, std::string event)> Emit;
  std::function<void(bool on)> Ring;
  IdleTimeSource IdleTime;
  std::string DataDir;     // "" = the per-user configuration and cache folders
  std::string HistoryDir;  // "" switches the local history off
  std::function<void(const VoiceDiagnostic&)> LogVoiceDiagnostic;
  std::shared_ptr<Aead> CacheCipher;  // absent on the desktop
  std::function<Result<Bytes>(ByteView data, bool protect)> ProtectCacheKey;
};

}  // namespace mervik
