#pragma once
// What one step of the e-mail sign-in answers the page.

#include <boost/json/object.hpp>
#include <string>

namespace mervik {

struct EmailStep {
  std::string ID;             // "id": the account id once the sign-in is complete
  std::string Ticket;         // "ticket": for the next step
  bool TOTPRequired = false;  // "totpRequired": the next step asks for an authenticator or recovery code
  bool Sent = false;          // "sent": a code went to the account's backup e-mail

  // The page's object; empty and false fields are left out.
  boost::json::object toJson() const {
    boost::json::object out;
    if (!ID.empty()) out["id"] = ID;
    if (!Ticket.empty()) out["ticket"] = Ticket;
    if (TOTPRequired) out["totpRequired"] = true;
    if (Sent) out["sent"] = true;
    return out;
  }
};

}  // namespace mervik
