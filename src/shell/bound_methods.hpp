#pragma once
// The table of bound methods: every method the page may call, by name. The shell and the tests
// call methods only through it. A method is registered only when it is really implemented: the
// page probes the list and hides features whose methods are absent.

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <functional>
#include <map>
#include <optional>
#include <tuple>
#include <type_traits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace mervik {

class BoundMethods {
 public:
  // A handler takes the JSON argument array and answers a JSON result (null for none) or an
  // error whose text the page shows unchanged.
  using Handler = std::function<Result<boost::json::value>(const boost::json::array& args)>;

  // Registers `name`; a second registration of the same name replaces the first.
  void add(std::string name, Handler handler);

  // Calls `name` with `args`. Unknown methods, wrong arguments and anything a handler throws
  // become error texts here, the one place where that happens. Thread-safe once registration
  // is over: the shell calls methods concurrently.
  [[nodiscard]] Result<boost::json::value> call(std::string_view name, const boost::json::array& args) const;

  // The registered names in sorted order, for the page's capability probing.
  std::vector<std::string> names() const;
  bool has(std::string_view name) const;

 private:
  std::map<std::string, Handler, std::less<>> handlers_;
};

// Argument decoding for handlers: the n-th argument as a given type, with a clear error when it
// is missing or of another JSON type. Byte arguments arrive as standard Base64 text.
namespace bound {

[[nodiscard]] Result<std::string> text(const boost::json::array& args, std::size_t n);
[[nodiscard]] Result<std::int64_t> integer(const boost::json::array& args, std::size_t n);
[[nodiscard]] Result<bool> flag(const boost::json::array& args, std::size_t n);
[[nodiscard]] Result<std::vector<std::uint8_t>> bytes(const boost::json::array& args, std::size_t n);
[[nodiscard]] Result<boost::json::value> any(const boost::json::array& args, std::size_t n);
// Fails unless there are exactly `count` arguments.
[[nodiscard]] Result<void> expectCount(const boost::json::array& args, std::size_t count);

// The n-th argument decoded as T: std::string (text), std::int64_t (integer), bool (flag),
// std::vector<std::uint8_t> (bytes) or boost::json::value (any).
template <class T>
[[nodiscard]] Result<T> decode(const boost::json::array& args, std::size_t n) {
  if constexpr (std::is_same_v<T, std::string>) return text(args, n);
  else if constexpr (std::is_same_v<T, std::int64_t>) return integer(args, n);
  else if constexpr (std::is_same_v<T, bool>) return flag(args, n);
  else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) return bytes(args, n);
  else {
    static_assert(std::is_same_v<T, boost::json::value>, "no decoder for this argument type");
    return any(args, n);
  }
}

// Exactly sizeof...(T) arguments, each decoded as its type; the first failure is the result.
template <class... T>
[[nodiscard]] Result<std::tuple<T...>> unpack(const boost::json::array& args) {
  if (auto count = expectCount(args, sizeof...(T)); !count) return fail(count.error());
  std::tuple<T...> out;
  std::optional<Error> failure;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (([&] {
       if (failure) return;
       auto value = decode<T>(args, I);
       if (value) std::get<I>(out) = std::move(*value);
       else failure = value.error();
     }()),
     ...);
  }(std::index_sequence_for<T...>{});
  if (failure) return fail(*failure);
  return out;
}

template <class T>
inline constexpr bool isList = false;
template <class T>
inline constexpr bool isList<std::vector<T>> = true;

// The JSON of a handler's value: `toJson()` for records, an array for lists, the value itself
// for text, numbers, flags and JSON.
template <class T>
[[nodiscard]] boost::json::value encode(T value) {
  if constexpr (requires { value.toJson(); }) {
    return boost::json::value(value.toJson());
  } else if constexpr (isList<T>) {
    boost::json::array list;
    list.reserve(value.size());
    for (auto& item : value) list.push_back(encode(std::move(item)));
    return boost::json::value(std::move(list));
  } else {
    return boost::json::value(std::move(value));
  }
}

// A handler's answer: the encoded value, null for a result without one, a failure unchanged.
template <class T>
[[nodiscard]] Result<boost::json::value> answer(Result<T> result) {
  if (!result) return fail(result.error());
  if constexpr (std::is_void_v<T>) return nullptr;
  else return encode(std::move(*result));
}
template <class T>
[[nodiscard]] Result<boost::json::value> answer(T value) {
  return encode(std::move(value));
}

// A handler that takes exactly the arguments Args..., decoded in order (the first one missing
// or of another type is the error), calls `call` with them and answers what it returns, so a
// table entry is one line: methods.add("Name", bound::typed<std::string>(call)).
template <class... Args, class Call>
[[nodiscard]] BoundMethods::Handler typed(Call call) {
  return [call = std::move(call)](const boost::json::array& args) -> Result<boost::json::value> {
    auto in = unpack<Args...>(args);
    if (!in) return fail(in.error());
    return std::apply(
        [&](Args&... decoded) -> Result<boost::json::value> {
          if constexpr (std::is_void_v<std::invoke_result_t<const Call&, Args&...>>) {
            call(decoded...);
            return nullptr;
          } else {
            return answer(call(decoded...));
          }
        },
        *in);
  };
}

}  // namespace bound
}  // namespace mervik
