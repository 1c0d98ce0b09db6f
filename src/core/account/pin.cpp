/*
 * Posts a set of named texts to the "pin" endpoint and decodes the answer. The same call serves
 * each PIN action, so the "action" field decides afterwards whether an answer without a token is
 * acceptable.
 */
#include "core/account/pin.hpp"

#include "core/account/detail/invalid_answer.hpp"
#include "core/fields/json_fields.hpp"
#include "core/account/service.hpp"
#include "core/account/website_request.hpp"

namespace mervik {

Result<PINResult> PINResult::fromJson(const boost::json::object& object) {
  JsonFields fields(object);
  PINResult out{fields.text("token"), fields.flag("protected"), fields.flag("expired")};
  if (fields.problem()) return fail(detail::invalidAnswer(*fields.problem()));
  return out;
}

Result<PINResult> Service::PIN(const Context& ctx, std::string_view token, const PINFields& fields,
                               const WebsiteOptions& options) const {
  boost::json::object body;
  for (const auto& [name, value] : fields) body[name] = value;
  auto answer = website::request(ctx, *this, "pin", token, std::move(body), website::Answer::Expected, options);
  if (!answer) return fail(answer.error());
  auto result = PINResult::fromJson(*answer);
  if (!result) return fail(result.error());
  // These actions replace the account's token; going on without one would lose the session.
  auto action = fields.find("action");
  // A missing "action" needs no token, and neither does a name outside these three. For "unlock",
  // an answer with protected set but an empty token still fails.
  const bool needsToken =
      action != fields.end() && (action->second == "enable" || action->second == "change" || action->second == "unlock");
  if (needsToken && result->Token.empty()) return fail("Не удалось получить сеанс после проверки PIN-кода");
  return result;
}

}  // namespace mervik
