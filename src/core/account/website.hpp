#pragma once
// Website: which Mervik website this process talks to.

#include "core/account/service.hpp"
#include "util/environment.hpp"
#include "util/result.hpp"

namespace mervik {

// The website named by "MERVIK_WEB_ORIGIN" in `env` (trailing "/" removed), or the default
// website when that is unset or empty. Only an absolute https origin (scheme, host, optional
// port) is accepted, or http to a literal loopback IP address; anything else fails with
// "Некорректный адрес сайта Mervik".
[[nodiscard]] Result<Service> Website(const EnvLookup& env);
// The same for this process's environment.
[[nodiscard]] Result<Service> Website();

}  // namespace mervik
