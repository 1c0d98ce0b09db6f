#pragma once
// Identity: whom an account token belongs to, as the website's "session" endpoint says.

#include <boost/json/object.hpp>
#include <cstdint>
#include <string>

#include "util/result.hpp"

namespace mervik {

struct Identity {
  std::string SessionID;    // the website session the token belongs to
  std::string Subject;      // the account's stable user id
  std::string Email;
  std::int64_t Expires = 0;  // Unix seconds

  // Member names are these field names in any letter case. Fails with the invalid-answer error
  // when a member has the wrong type.
  [[nodiscard]] static Result<Identity> fromJson(const boost::json::object& object);
};

}  // namespace mervik
