/*
 * Turns the configured server URL and optional certificate into a checked Endpoint. The URL is
 * parsed and its parts copied as written, then the scheme rule is applied, and last the
 * certificate text goes through the PEM reader, whose output becomes the trusted roots. The first
 * failing step returns its error, so a caller sees either a complete Endpoint or none.
 */
#include "core/client/connection/endpoint.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cctype>

namespace mervik {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

std::string certificatesFromPem(const std::string& pem) {
  std::string out;
  BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (in == nullptr) return out;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    // The read fails at the end of the text as well as at a malformed block, so either one ends
    // the loop; certificates collected before it are kept.
    if (PEM_read_bio(in, &name, &header, &data, &length) != 1) break;
    // Like the usual "append certificates from PEM": only CERTIFICATE blocks without headers.
    if (std::strcmp(name, "CERTIFICATE") == 0 && header[0] == '\0') {
      // d2i_X509 advances the pointer it is given, so it gets a copy; `data` must keep its start
      // for OPENSSL_free.
      const unsigned char* p = data;
      if (X509* cert = d2i_X509(nullptr, &p, length)) {
        BIO* mem = BIO_new(BIO_s_mem());
        if (mem != nullptr && PEM_write_bio_X509(mem, cert) == 1) {
          char* text = nullptr;
          long n = BIO_get_mem_data(mem, &text);
          out.append(text, static_cast<std::size_t>(n));
        }
        BIO_free(mem);
        X509_free(cert);
      }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  BIO_free(in);
  // The read that ends the loop leaves an error in OpenSSL's per-thread queue, where a later call
  // on this thread could mistake it for its own failure.
  ERR_clear_error();
  return out;
}

Result<Endpoint> endpoint(const Config& config) {
  static const Error errInvalidAddress("Некорректный адрес сервера");
  auto parsed = boost::urls::parse_absolute_uri(config.URL);
  if (!parsed || !parsed->has_authority() || parsed->has_userinfo()) return fail(errInvalidAddress);
  const auto& u = *parsed;
  Endpoint ep;
  // host_address() gives IP literals without brackets; names stay as written.
  bool literal = u.host_type() == boost::urls::host_type::ipv6 || u.host_type() == boost::urls::host_type::ipvfuture;
  ep.hostname = literal ? std::string(u.host_address()) : std::string(u.encoded_host());
  if (ep.hostname.empty()) return fail(errInvalidAddress);
  ep.scheme = lower(u.scheme());
  ep.host = std::string(u.encoded_host_and_port());
  ep.path = std::string(u.encoded_path());
  ep.query = std::string(u.encoded_query());

  if (ep.scheme != "wss" && !(ep.scheme == "ws" && isLoopbackLiteral(ep.hostname))) {
    return fail("Для удалённого сервера требуется WSS");
  }
  if (!config.Certificate.empty()) {
    std::string roots = certificatesFromPem(config.Certificate);
    // A configured certificate without a usable block must fail here: leaving the roots unset
    // would mean trusting the system roots instead.
    if (roots.empty()) return fail("Некорректный сертификат сервера");
    ep.trustedRootsPem = std::move(roots);
  }
  return ep;
}

}  // namespace mervik
