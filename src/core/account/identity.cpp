/*
 * Decodes the website's description of a token's owner; only member types are checked here, while
 * Service::Lookup rejects empty or expired values.
 */
#include "core/account/identity.hpp"

#include "core/account/detail/invalid_answer.hpp"
#include "core/fields/json_fields.hpp"

namespace mervik {

Result<Identity> Identity::fromJson(const boost::json::object& object) {
  JsonFields fields(object);
  Identity out{fields.text("SessionID"), fields.text("Subject"), fields.text("Email"), fields.integer("Expires")};
  if (fields.problem()) return fail(detail::invalidAnswer(*fields.problem()));
  return out;
}

}  // namespace mervik
