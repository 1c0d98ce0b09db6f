#pragma once
// Bound methods that forward to the core client, one table line each.

#include <functional>
#include <type_traits>
#include <utility>

#include "core/client/client.hpp"
#include "shell/bound_methods.hpp"
#include "util/result.hpp"

namespace mervik {

// Finds the core client at call time; fails before startup or after shutdown.
using ClientLookup = std::function<Result<Client*>()>;

// A bound method taking the arguments Args... that answers `call(client, arguments...)`: a
// member function of Client or a function of the same shape. The arguments are checked before
// the client is looked up, so a wrong call is reported as such even before startup.
template <class... Args, class Call>
[[nodiscard]] BoundMethods::Handler clientMethod(ClientLookup client, Call call) {
  return bound::typed<Args...>(
      [client = std::move(client), call = std::move(call)](Args&... in) -> Result<boost::json::value> {
        auto core = client();
        if (!core) return fail(core.error());
        if constexpr (std::is_void_v<std::invoke_result_t<const Call&, Client&, Args&...>>) {
          std::invoke(call, **core, in...);
          return nullptr;
        } else {
          return bound::answer(std::invoke(call, **core, in...));
        }
      });
}

}  // namespace mervik
