/*
 * Wraps getenv in a lookup that returns its own copy; a variable set to nothing gives an empty
 * string, not nullopt.
 */
#include "util/environment.hpp"

#include <cstdlib>

namespace mervik {

EnvLookup processEnvironment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

}  // namespace mervik
