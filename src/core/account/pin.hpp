#pragma once
// The PIN endpoint's request fields and answer.

#include <boost/json/object.hpp>
#include <map>
#include <string>

#include "util/result.hpp"

namespace mervik {

// The texts sent to the PIN endpoint, e.g. "action" = "change", "proof" = ..., "new" = ...;
// written as one JSON object of strings (in name order).
using PINFields = std::map<std::string, std::string>;

struct PINResult {
  std::string Token;       // "token": a fresh account token after a successful check
  bool Protected = false;  // "protected": the account has a PIN
  bool Expired = false;    // "expired": the PIN protection asks for a new sign-in

  // Member names in any letter case. Fails with the invalid-answer error when a member has the
  // wrong type.
  [[nodiscard]] static Result<PINResult> fromJson(const boost::json::object& object);
};

}  // namespace mervik
