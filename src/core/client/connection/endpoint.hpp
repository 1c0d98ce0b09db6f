#pragma once
// The server address of a connection configuration, validated, with its TLS settings.

#include <optional>
#include <string>

#include "util/loopback_host.hpp"
#include "core/client/config.hpp"
#include "util/result.hpp"

namespace mervik {

struct Endpoint {
  std::string scheme;     // "ws" or "wss", lower case
  std::string host;       // host and port as written ("example.org:8443", "[::1]:9000")
  std::string hostname;   // the host without port or brackets
  std::string path;       // as written, percent-encoded
  std::string query;      // as written, without "?"
  // PEM text of exactly the roots to trust (the certificates of Config::Certificate); nullopt
  // means the system roots. TLS 1.2 is always the minimum.
  std::optional<std::string> trustedRootsPem;
};

// Validates `config.URL` and `config.Certificate`. Fails with "Некорректный адрес сервера",
// "Для удалённого сервера требуется WSS" (ws is allowed only to a literal loopback IP) or
// "Некорректный сертификат сервера".
[[nodiscard]] Result<Endpoint> endpoint(const Config& config);

// The CERTIFICATE blocks of `pem` that parse as X.509, re-encoded as PEM; other blocks are
// skipped. Empty when there is none.
std::string certificatesFromPem(const std::string& pem);

}  // namespace mervik
