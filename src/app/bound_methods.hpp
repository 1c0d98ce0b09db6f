#pragma once
// The table of bound methods: every method the page may call, by name. The shell and the tests
// call methods only through it. A method is registered only when it is really implemented: the
// page probes the list and hides features whose methods are absent.

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <functional>
#include <map>
#include <string>
#include <string_view>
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

}  // namespace bound
}  // namespace mervik
