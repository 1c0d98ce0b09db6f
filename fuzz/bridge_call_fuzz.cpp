// A bridge message from the page on any bytes, taken apart as the bridge does (a JSON object
// with a numeric "id", a text "method" and an optional "args" array) and called through the
// method table, whose argument decoders face every JSON value: a call never crashes or throws,
// an unknown method or wrong arguments give an error text, and each decoder either refuses an
// argument or gives back what the page sent.

#include <cstdlib>
#include <string>

#include "shell/bound_methods.hpp"
#include "util/base64.hpp"
#include "util/json.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

template <class... T>
mervik::BoundMethods::Handler decoding() {
  return [](const boost::json::array& args) -> mervik::Result<boost::json::value> {
    auto values = mervik::bound::unpack<T...>(args);
    if (!values) return mervik::fail(values.error());
    return boost::json::value(static_cast<std::int64_t>(sizeof...(T)));
  };
}

const mervik::BoundMethods& methods() {
  static const mervik::BoundMethods table = [] {
    mervik::BoundMethods m;
    m.add("text", decoding<std::string>());
    m.add("integer", decoding<std::int64_t>());
    m.add("flag", decoding<bool>());
    m.add("bytes", decoding<std::vector<std::uint8_t>>());
    m.add("any", decoding<boost::json::value>());
    m.add("mixed", decoding<std::string, std::int64_t, bool, std::vector<std::uint8_t>, boost::json::value>());
    m.add("throws", [](const boost::json::array&) -> mervik::Result<boost::json::value> {
      throw std::runtime_error("thrown");
    });
    return m;
  }();
  return table;
}

// Each decoder on each argument: a value it accepts is the argument's own.
void decodeEach(const boost::json::array& args) {
  for (std::size_t n = 0; n <= args.size(); ++n) {
    const bool present = n < args.size();
    const boost::json::value* arg = present ? &args[n] : nullptr;
    if (auto text = mervik::bound::text(args, n)) {
      check(arg->is_null() ? text->empty() : arg->is_string() && *text == std::string_view(arg->get_string()));
    }
    if (auto number = mervik::bound::integer(args, n)) {
      check(arg->is_number());
      if (arg->is_int64()) check(*number == arg->get_int64());
      if (arg->is_double()) check(static_cast<double>(*number) == arg->get_double());
    }
    if (auto flag = mervik::bound::flag(args, n)) check(arg->is_bool() && *flag == arg->get_bool());
    if (auto bytes = mervik::bound::bytes(args, n)) {
      check(arg->is_null() ? bytes->empty() : arg->is_string());
    }
    if (auto any = mervik::bound::any(args, n)) check(*any == *arg);
    if (!present) {
      check(!mervik::bound::text(args, n) && !mervik::bound::any(args, n));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 65536) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = mervik::parseJson(text);
  boost::json::object* call = parsed ? parsed->if_object() : nullptr;
  const boost::json::value* id = call ? call->if_contains("id") : nullptr;
  if (!id || !id->is_number()) return 0;
  const boost::json::value* method = call->if_contains("method");
  const boost::json::value* args = call->if_contains("args");
  if (!method || !method->is_string() || (args && !args->is_array())) return 0;
  const boost::json::array noArgs;
  const boost::json::array& list = args ? args->get_array() : noArgs;
  decodeEach(list);

  const std::string name(method->get_string());
  auto result = methods().call(name, list);
  if (!methods().has(name) || name == "throws") check(!result && !result.error().text().empty());
  if (result) check(result->is_int64());
  // The answer the page gets back is always serialisable JSON.
  boost::json::object answer;
  answer["id"] = *id;
  if (result) answer["result"] = *result;
  else answer["error"] = result.error().text();
  check(mervik::parseJson(mervik::serializeJson(answer)).has_value());
  return 0;
}
