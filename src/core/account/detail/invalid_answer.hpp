#pragma once
// The error of a website answer that cannot be decoded.

#include <string>

#include "util/error.hpp"

namespace mervik::detail {

// `detail` says why (kept as the cause, for logs).
Error invalidAnswer(std::string detail);
Error invalidAnswer(const Error& detail);

}  // namespace mervik::detail
