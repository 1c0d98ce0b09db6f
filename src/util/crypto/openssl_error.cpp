/*
 * Turns the state of OpenSSL's error queue into an Error or a fatal message. Both ways go through
 * takeReason, which reads one entry and discards the rest.
 */
#include "util/crypto/openssl_error.hpp"

#include <openssl/err.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace mervik::crypto_detail {

namespace {

// The first queued reason (the deepest cause); empties the queue.
std::string takeReason() {
  // Takes the oldest entry and must run before the clear below; 0 means the queue was empty, which
  // leaves the reason empty and drops the ": " part from the message.
  unsigned long code = ERR_get_error();
  std::string reason;
  if (code != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    reason = buffer;
  }
  ERR_clear_error();
  return reason;
}

}  // namespace

Error opensslError(std::string_view what) {
  std::string text(what);
  std::string reason = takeReason();
  if (!reason.empty()) {
    text += ": ";
    text += reason;
  }
  return Error(std::move(text));
}

void clearOpensslErrors() { ERR_clear_error(); }

void opensslFatal(std::string_view what) {
  std::string reason = takeReason();
  std::fprintf(stderr, "fatal: OpenSSL %.*s failed%s%s\n", static_cast<int>(what.size()), what.data(),
               reason.empty() ? "" : ": ", reason.c_str());
  std::abort();
}

}  // namespace mervik::crypto_detail
