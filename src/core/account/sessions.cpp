/*
 * Lists the account's website sessions and ends single ones. Both operations use the "sessions"
 * endpoint and differ by body: without one the list is fetched, with an "id" that session is
 * revoked. Answers are decoded one session at a time, and Session::toJson writes the form for the
 * page.
 */
#include "core/account/sessions.hpp"

#include "core/account/detail/invalid_answer.hpp"
#include "core/fields/json_fields.hpp"
#include "core/account/service.hpp"
#include "core/account/website_request.hpp"
#include "util/json.hpp"

namespace mervik {

boost::json::object Session::toJson() const {
  boost::json::object out;
  out["id"] = ID;
  out["canRevoke"] = CanRevoke;
  out["device"] = Device;
  out["ip"] = IP;
  out["lastUTC"] = LastUTC;
  out["current"] = Current;
  return out;
}

Result<Session> Session::fromJson(const boost::json::object& object) {
  JsonFields fields(object);
  // Filled by position: the order must match the fields of Session, where strings and flags
  // alternate.
  Session out{fields.text("id"),      fields.flag("canRevoke"), fields.text("device"),
              fields.text("ip"),      fields.text("lastUTC"),   fields.flag("current")};
  if (fields.problem()) return fail(detail::invalidAnswer(*fields.problem()));
  return out;
}

Result<std::vector<Session>> sessionListFromJson(const boost::json::object& answer) {
  const auto* list = findMemberFold(answer, "sessions");
  // A missing list means no sessions, so callers get an empty vector and not an error.
  if (list == nullptr || list->is_null()) return std::vector<Session>{};
  const auto* array = list->if_array();
  if (array == nullptr) return fail(detail::invalidAnswer("the member \"sessions\" is not a list"));
  std::vector<Session> out;
  out.reserve(array->size());
  for (const auto& item : *array) {
    const auto* object = item.if_object();
    if (object == nullptr) return fail(detail::invalidAnswer("a session is not an object"));
    auto session = Session::fromJson(*object);
    // One bad entry fails the whole list, so a partly decoded list is never returned as if it were
    // complete.
    if (!session) return fail(session.error());
    out.push_back(std::move(*session));
  }
  return out;
}

Result<std::vector<Session>> Service::Sessions(const Context& ctx, std::string_view token,
                                               const WebsiteOptions& options) const {
  auto answer = website::request(ctx, *this, "sessions", token, std::nullopt, website::Answer::Expected, options);
  if (!answer) return fail(answer.error());
  return sessionListFromJson(*answer);
}

Result<void> Service::RevokeSession(const Context& ctx, std::string_view token, std::string_view sessionID,
                                    const WebsiteOptions& options) const {
  boost::json::object body;
  body["id"] = sessionID;
  // Answer::None: status 200 alone means success, and the answer's body is not parsed. A 403 or
  // 404 gets a text of its own in the status table of request().
  auto answer = website::request(ctx, *this, "sessions", token, std::move(body), website::Answer::None, options);
  if (!answer) return fail(answer.error());
  return {};
}

}  // namespace mervik
