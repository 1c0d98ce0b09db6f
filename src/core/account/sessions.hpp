#pragma once
// Session: one website session of the account, as listed by the "sessions" endpoint and shown
// by the page.

#include <boost/json/object.hpp>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace mervik {

struct Session {
  std::string ID;          // "id": what RevokeSession takes
  bool CanRevoke = false;  // "canRevoke"
  std::string Device;      // "device": the device name the session signed in with
  std::string IP;          // "ip"
  std::string LastUTC;     // "lastUTC": last activity, as the website formats it
  bool Current = false;    // "current": the session of the token that asked

  // The page's form: every member, with the keys above.
  boost::json::object toJson() const;
  // Member names in any letter case. Fails with the invalid-answer error when a member has the
  // wrong type.
  [[nodiscard]] static Result<Session> fromJson(const boost::json::object& object);
};

// The list under the key "sessions" (any letter case) of the endpoint's answer; absent or null
// is an empty list, anything but a list of objects is an invalid answer.
[[nodiscard]] Result<std::vector<Session>> sessionListFromJson(const boost::json::object& answer);

}  // namespace mervik
