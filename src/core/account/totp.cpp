/*
 * Runs one step of the two-factor setup: the action and its value go to the "totp" endpoint, and
 * the answer becomes a TOTPResult. That result is decoded from the website's JSON and written back
 * as JSON for the page, with empty members dropped.
 */
#include "core/account/totp.hpp"

#include <boost/json/array.hpp>

#include "core/account/detail/invalid_answer.hpp"
#include "core/fields/json_fields.hpp"
#include "core/account/service.hpp"
#include "core/account/website_request.hpp"

namespace mervik {

boost::json::object TOTPResult::toJson() const {
  boost::json::object out;
  out["enabled"] = Enabled;
  if (!Secret.empty()) out["secret"] = Secret;
  if (!QR.empty()) out["qr"] = QR;
  // Without codes the key is absent, not an empty array.
  if (!RecoveryCodes.empty()) {
    boost::json::array codes;
    for (const auto& code : RecoveryCodes) codes.emplace_back(code);
    out["recoveryCodes"] = std::move(codes);
  }
  return out;
}

Result<TOTPResult> TOTPResult::fromJson(const boost::json::object& object) {
  JsonFields fields(object);
  TOTPResult out{fields.flag("enabled"), fields.text("secret"), fields.text("qr"), fields.texts("recoveryCodes", JsonFields::NullItems::Refused)};
  if (fields.problem()) return fail(detail::invalidAnswer(*fields.problem()));
  return out;
}

Result<TOTPResult> Service::TOTP(const Context& ctx, std::string_view token, std::string_view action,
                                 std::string_view value, const WebsiteOptions& options) const {
  // The value travels under one key only: action "email" gives {"action","email"}, while any other
  // action gives {"action","code"}.
  boost::json::object body;
  body["action"] = action;
  // The "email" step sets the recovery address; every other step carries a code.
  body[action == "email" ? "email" : "code"] = value;
  auto answer = website::request(ctx, *this, "totp", token, std::move(body), website::Answer::Expected, options);
  if (!answer) return fail(answer.error());
  return TOTPResult::fromJson(*answer);
}

}  // namespace mervik
