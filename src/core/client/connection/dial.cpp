#include "core/client/connection/dial.hpp"

#include <algorithm>
#include <map>
#include <vector>

#include "core/account/device_name.hpp"
#include "core/account/service_hosts.hpp"
#include "core/account/shared_errors.hpp"
#include "core/client/connection/endpoint.hpp"

namespace mervik {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one form-encoded component ("+" is a space); nullopt for a broken escape.
std::optional<std::string> unescapeForm(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]);
      int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string escapeForm(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

Error mapStatus(int status, bool sentNickname) {
  static const Error errBadNickname("Некорректный ник");
  static const Error errKeyRefused("Сервер отклонил ключ подключения");
  static const Error errNoAccountLogin(
      "Сервер не поддерживает вход в аккаунт. Проверьте адрес и версию службы Mervik");
  static const Error errRefused("Сервер Mervik отклонил подключение");
  if (status == 400 && sentNickname) return errBadNickname;
  if (status == 401) return errReloginRequired;
  if (status == 403) return errKeyRefused;
  if (status == 404) return errNoAccountLogin;
  if (status == 409 && !sentNickname) return errNicknameRequired;
  if (status == 408 || status == 429 || status >= 500) return errServerUnreachable;
  return errRefused;
}

}  // namespace

std::string dialQuery(std::string_view configuredQuery, const DialRequest& request) {
  // Like url.Values: pairs split on "&", undecodable pairs dropped, keys sorted, values in order.
  std::map<std::string, std::vector<std::string>> values;
  for (std::size_t start = 0; start < configuredQuery.size();) {
    std::size_t end = std::min(configuredQuery.find('&', start), configuredQuery.size());
    std::string_view pair = configuredQuery.substr(start, end - start);
    start = end + 1;
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::size_t eq = pair.find('=');
    auto key = unescapeForm(pair.substr(0, eq));
    auto value = unescapeForm(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (key && value) values[*key].push_back(std::move(*value));
  }
  values["name"] = {request.nickname};
  values.erase("away");
  if (request.idle >= kAwayThreshold) values["away"] = {"1"};

  std::string out;
  for (const auto& [key, list] : values) {
    for (const auto& value : list) {
      if (!out.empty()) out.push_back('&');
      out += escapeForm(key);
      out.push_back('=');
      out += escapeForm(value);
    }
  }
  return out;
}

Result<DialPlan> planDial(const Config& config, const DialRequest& request) {
  auto ep = endpoint(config);
  if (!ep) return fail(ep.error());

  std::string host = ep->host;
  if (host == kServiceMainHost) host = std::string(kServiceSigninHost);
  std::string path = ep->path;
  if (!path.empty() && path.back() == '/') path.pop_back();
  path += "/account";

  DialPlan plan;
  plan.url = ep->scheme + "://" + host + path + "?" + dialQuery(ep->query, request);
  auto& headers = plan.options.headers;
  headers.add("X-Mervik-Attachment-Copies", "1");
  headers.add("X-Mervik-Attachment-Checks", "1");
  if (request.idle >= kAwayThreshold) headers.add("X-Mervik-Idle-Millis", std::to_string(request.idle.count()));
  headers.add("X-Mervik-Session", request.accountToken);
  headers.add("X-Mervik-Device", encodedDeviceName());
  if (!request.device.empty()) headers.add("X-Mervik-Platform", request.device);
  if (!config.Token.empty()) headers.add("Authorization", "Bearer " + config.Token);
  plan.options.trustedRootsPem = ep->trustedRootsPem;
  plan.options.handshakeTimeout = kHandshakeTimeout;
  return plan;
}

Result<Dialed> dial(const Context& ctx, const Config& config, const DialRequest& request,
                    const WebSocketOptions& base) {
  auto plan = planDial(config, request);
  if (!plan) return fail(plan.error());
  WebSocketOptions options = base;
  for (const auto& field : plan->options.headers) options.headers.set(field.name, field.value);
  options.trustedRootsPem = plan->options.trustedRootsPem;
  options.handshakeTimeout = plan->options.handshakeTimeout;

  HandshakeResponse response;
  auto connected = WebSocketClient::connect(ctx, plan->url, options, &response);
  if (!connected) {
    if (auto err = ctx.err()) return fail(*err);
    if (response.status != 0) return fail(mapStatus(response.status, !request.nickname.empty()));
    if (is(connected.error(), errWsTlsVerification)) return fail("Не удалось проверить сертификат сервера Mervik");
    return fail(errServerUnreachable);
  }
  Dialed dialed;
  auto presence = (*connected)->handshakeResponse().headers.get("X-Mervik-Presence");
  dialed.presence = presence && *presence == "1";
  dialed.connection = std::move(*connected);
  return dialed;
}

}  // namespace mervik
