#pragma once
// Environment variables, read through a lookup so that tests pass a table instead of setenv.

#include <functional>
#include <optional>
#include <string>

namespace mervik {

// Looks up one environment variable; nullopt when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The lookup of this process's real environment (getenv). Thread-safe as long as nobody
// changes the environment at the same time.
EnvLookup processEnvironment();

}  // namespace mervik
