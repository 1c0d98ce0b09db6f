// Registration of this device for push notifications at the chat server's file service, for
// hosts that receive them (the desktop does not).

#include <chrono>

#include "core/account/device_name.hpp"
#include "core/account/shared_errors.hpp"
#include "core/client/client.hpp"
#include "core/client/connection/endpoint.hpp"
#include "net/http_client.hpp"

namespace mervik {

namespace {

constexpr std::chrono::seconds kPushTimeLimit{4};

const Error errNoAccountSession("Требуется сеанс аккаунта");
const Error errPushUpdateFailed("Не удалось обновить регистрацию уведомлений");

}  // namespace

// Gives true for status 204, false for 404 and an error for everything else. Registering needs the
// live, unlocked account session; removing does not, and then goes out without the device and
// session headers.
Result<bool> Client::SyncPushDevice(const Context& ctx, const std::string& session, const std::string& body,
                                    bool remove) {
  if (!platform_.LoadConfig) return fail("Не удалось открыть файл подключения");
  auto config = platform_.LoadConfig();
  if (!config) return fail(config.error());

  std::string credential;
  if (!remove) {
    std::string active;
    {
      std::lock_guard lock(mu_);
      // The caller's session must match the connected one, checked under the lock together with
      // reading the active account, so both belong to the same moment. The token is fetched after
      // the lock is released.
      if (!ws_ || session.empty() || session != session_ || accounts_.locked()) return fail(errNoAccountSession);
      active = accounts_.store().Active;
    }
    auto token = securityToken(active);
    if (!token) return fail(token.error());
    credential = std::move(*token);
  }

  auto target = endpoint(*config);
  if (!target) return fail(target.error());
  // Trailing slashes are cut so that joining gives a single one: "/chat/" becomes
  // "/chat/files/push", and "/" becomes "/files/push".
  std::string path = target->path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  HttpRequest request;
  request.method = remove ? "DELETE" : "PUT";
  // The HTTP scheme follows the socket's: wss gives https, and the ws that endpoint() allows for
  // loopback gives http.
  request.url = (target->scheme == "wss" ? "https://" : "http://") + target->host + path + "/files/push";
  request.body = toBytes(body);
  request.headers.set("Content-Type", "application/json");
  if (!credential.empty()) {
    request.headers.set("X-Mervik-Device", encodedDeviceName());
    request.headers.set("X-Mervik-Session", credential);
  }
  // The configured token is independent of the account session, so it is sent on removal too.
  if (!config->Token.empty()) request.headers.set("Authorization", "Bearer " + config->Token);

  HttpClientOptions options;
  options.trustedRootsPem = target->trustedRootsPem;
  // The request can carry the session credential, which must not follow a redirect to another
  // address. A redirect status therefore ends in the error below.
  options.followRedirects = false;
  options.timeLimit = kPushTimeLimit;
  HttpClient http(std::move(options));
  auto response = http.send(ctx.withTimeout(kPushTimeLimit), std::move(request));
  if (!response) return fail(errPushUpdateFailed);
  if (response->status == 204) return true;
  if (response->status == 404) return false;
  return fail(errPushUpdateFailed);
}

}  // namespace mervik
