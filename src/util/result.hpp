#pragma once
// Result<T>: a value or an Error. Functions that can fail return it, marked [[nodiscard]];
// they fail with `return fail(err);` and succeed with `return value;` (or `return {};`).

#include "util/error.hpp"

#include <version>
#ifdef __cpp_lib_expected
#include <expected>
#endif

#ifdef __cpp_lib_expected
namespace mervik {
template <typename T>
using Result = std::expected<T, Error>;
using Failure = std::unexpected<Error>;
}  // namespace mervik
#else
// Workaround: clang 14, which builds the fuzz targets, cannot use libstdc++ 12's std::expected
// (it needs conditionally trivial special members). The subset below has the same meaning; it
// goes away when the fuzz compiler is clang 16 or newer.
#include "util/detail/expected_compat.hpp"
namespace mervik {
template <typename T>
using Result = detail::Expected<T, Error>;
using Failure = detail::Unexpected<Error>;
}  // namespace mervik
#endif

namespace mervik {

inline Failure fail(Error err) { return Failure(std::move(err)); }
inline Failure fail(std::string text) { return Failure(Error(std::move(text))); }
inline Failure fail(const char* text) { return Failure(Error(text)); }

}  // namespace mervik
