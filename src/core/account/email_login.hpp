#pragma once
// The records of the e-mail sign-in: the step the page asks for and the website's answer.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <string>

#include "util/result.hpp"

namespace mervik {

// One step of the e-mail flow, passed through from the page.
struct EmailRequest {
  std::string Action;    // "action", always written
  std::string Email;     // "email", left out when empty
  std::string Password;  // "password", left out when empty
  std::string Ticket;    // "ticket" from an earlier step, left out when empty
  std::string Code;      // "code" from the e-mail or the authenticator, left out when empty

  // The body sent to the website, members in the order above.
  boost::json::object toJson() const;
  // Reads the page's object (member names in any letter case); fails on a non-object or a
  // member that is not a string.
  [[nodiscard]] static Result<EmailRequest> fromJson(const boost::json::value& value);
};

struct EmailResponse {
  std::string Ticket;         // "ticket": carries the flow to the next step
  std::string Token;          // "token": the account token once signed in
  bool TOTPRequired = false;  // "totpRequired": the next step needs an authenticator code
  bool Sent = false;          // "sent": a mail with a code went out

  // Fails with the invalid-answer error when a member has the wrong type.
  [[nodiscard]] static Result<EmailResponse> fromJson(const boost::json::object& object);
};

}  // namespace mervik
