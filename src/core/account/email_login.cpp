/*
 * Carries one step of the e-mail sign-in from the page to the website and back. The page's object
 * is read into an EmailRequest, written out again without its empty members, posted to the "email"
 * endpoint, and the answer decoded into an EmailResponse. Nothing is remembered between steps, so
 * the caller has to bring the ticket along itself.
 */
#include "core/account/email_login.hpp"

#include "core/account/detail/invalid_answer.hpp"
#include "core/fields/json_fields.hpp"
#include "core/account/service.hpp"
#include "core/account/shared_errors.hpp"
#include "core/account/website_request.hpp"

namespace mervik {

boost::json::object EmailRequest::toJson() const {
  boost::json::object out;
  out["action"] = Action;
  // An empty member is omitted, so the website sees it as absent and not as an empty string.
  if (!Email.empty()) out["email"] = Email;
  if (!Password.empty()) out["password"] = Password;
  if (!Ticket.empty()) out["ticket"] = Ticket;
  if (!Code.empty()) out["code"] = Code;
  return out;
}

Result<EmailRequest> EmailRequest::fromJson(const boost::json::value& value) {
  const auto* object = value.if_object();
  if (object == nullptr) return fail("Некорректный запрос входа по почте");
  JsonFields fields(*object);
  // The braces fill the struct by position, so this list must follow the declaration order of
  // EmailRequest; five strings swapped around would still compile.
  EmailRequest out{fields.text("action"), fields.text("email"), fields.text("password"), fields.text("ticket"),
                   fields.text("code")};
  if (fields.problem()) return fail(Error("Некорректный запрос входа по почте", *fields.problem()));
  return out;
}

Result<EmailResponse> EmailResponse::fromJson(const boost::json::object& object) {
  JsonFields fields(object);
  EmailResponse out{fields.text("ticket"), fields.text("token"), fields.flag("totpRequired"), fields.flag("sent")};
  if (fields.problem()) return fail(detail::invalidAnswer(*fields.problem()));
  return out;
}

Result<EmailResponse> Service::EmailLogin(const Context& ctx, const EmailRequest& request,
                                          const WebsiteOptions& options) const {
  // No account token exists during sign-in, hence the empty one.
  auto answer = website::request(ctx, *this, "email", "", request.toJson(), website::Answer::Expected, options);
  if (!answer) return fail(answer.error());
  auto response = EmailResponse::fromJson(*answer);
  if (!response) return fail(response.error());
  // Such an answer leaves the flow nowhere to go: the step has to start over.
  if (response->Token.empty() && response->Ticket.empty() && !response->Sent) return fail(errReloginRequired);
  return response;
}

}  // namespace mervik
