#pragma once
// TOTPResult: the state of two-factor authentication after one step of its setup, as the
// website answers it and the page shows it.

#include <boost/json/object.hpp>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace mervik {

struct TOTPResult {
  bool Enabled = false;                    // "enabled"
  std::string Secret;                      // "secret": the key to type into an authenticator
  std::string QR;                          // "qr": the same key as a PNG picture, standard Base64
  std::vector<std::string> RecoveryCodes;  // "recoveryCodes": shown once, after enabling

  // The page's form: "enabled" always; "secret", "qr" and "recoveryCodes" only when not empty.
  boost::json::object toJson() const;
  // Member names in any letter case. Fails with the invalid-answer error when a member has the
  // wrong type.
  [[nodiscard]] static Result<TOTPResult> fromJson(const boost::json::object& object);
};

}  // namespace mervik
