#pragma once
// Internal to util/crypto: turns OpenSSL failures into Error values or a fatal stop. Callers
// need not include OpenSSL headers.

#include <string_view>

#include "util/error.hpp"

namespace mervik::crypto_detail {

// An Error "what: <OpenSSL reason>"; drains this thread's OpenSSL error queue so a stale entry
// cannot be mistaken later for the cause of an unrelated failure (TLS code reads that queue).
Error opensslError(std::string_view what);

// Empties this thread's OpenSSL error queue (after an expected failure such as a bad tag).
void clearOpensslErrors();

// For failures that valid input cannot cause (allocation, a missing built-in algorithm): the
// process cannot continue safely, so it reports `what` on stderr and aborts.
[[noreturn]] void opensslFatal(std::string_view what);

}  // namespace mervik::crypto_detail
