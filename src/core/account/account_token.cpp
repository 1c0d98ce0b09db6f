// The operations on an account token: getting one for a browser sign-in code, looking it up and
// ending its session.

#include <chrono>

#include "core/account/detail/invalid_answer.hpp"
#include "core/fields/json_fields.hpp"
#include "core/account/service.hpp"
#include "core/account/shared_errors.hpp"
#include "core/account/website_request.hpp"

namespace mervik {

// The checks run from cheap to costly: an empty token is refused before any request goes out, and
// a decoded answer must still name a subject and an e-mail and lie in the future.
Result<Identity> Service::Lookup(const Context& ctx, std::string_view token, const WebsiteOptions& options) const {
  if (token.empty()) return fail(errReloginRequired);
  auto answer = website::request(ctx, *this, "session", token, std::nullopt, website::Answer::Expected, options);
  if (!answer) return fail(answer.error());
  auto identity = Identity::fromJson(*answer);
  if (!identity) return fail(identity.error());
  // Whole seconds, the unit of Expires. Equality counts as expired: with now at 1000, an Expires
  // of 1000 is refused and 1001 passes.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  if (identity->Subject.empty() || identity->Email.empty() || identity->Expires <= now) {
    return fail(errReloginRequired);
  }
  return identity;
}

Result<std::string> Service::Exchange(const Context& ctx, std::string_view code, std::string_view verifier,
                                      std::uint16_t port, const WebsiteOptions& options) const {
  boost::json::object body;
  body["code"] = code;
  body["port"] = port;
  body["verifier"] = verifier;
  // There is no account token yet, and the empty one makes request() leave out the Authorization
  // header.
  auto answer = website::request(ctx, *this, "exchange", "", std::move(body), website::Answer::Expected, options);
  if (!answer) return fail(answer.error());
  JsonFields fields(*answer);
  std::string token = fields.text("token");
  // A badly typed member is reported as an invalid answer before the emptiness check can turn it
  // into a request to sign in again.
  if (fields.problem()) return fail(detail::invalidAnswer(*fields.problem()));
  if (token.empty()) return fail(errReloginRequired);
  return token;
}

Result<void> Service::Logout(const Context& ctx, std::string_view token, const WebsiteOptions& options) const {
  // The empty object is deliberate: request() switches to POST only when a body is given.
  auto answer = website::request(ctx, *this, "logout", token, boost::json::object{}, website::Answer::None, options);
  if (!answer) return fail(answer.error());
  return {};
}

}  // namespace mervik
