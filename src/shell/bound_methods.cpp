#include "shell/bound_methods.hpp"

#include <exception>

#include "util/base64.hpp"
#include "util/log.hpp"

namespace mervik {

void BoundMethods::add(std::string name, Handler handler) { handlers_[std::move(name)] = std::move(handler); }

Result<boost::json::value> BoundMethods::call(std::string_view name, const boost::json::array& args) const {
  auto it = handlers_.find(name);
  if (it == handlers_.end()) return fail("unknown method " + std::string(name));
  try {
    return it->second(args);
  } catch (const std::exception& e) {
    logf("Bound method %.*s failed: %s", static_cast<int>(name.size()), name.data(), e.what());
    return fail("internal error: " + std::string(e.what()));
  } catch (...) {
    logf("Bound method %.*s failed", static_cast<int>(name.size()), name.data());
    return fail("internal error");
  }
}

std::vector<std::string> BoundMethods::names() const {
  std::vector<std::string> out;
  out.reserve(handlers_.size());
  for (const auto& [name, handler] : handlers_) out.push_back(name);
  return out;
}

bool BoundMethods::has(std::string_view name) const { return handlers_.find(name) != handlers_.end(); }

namespace bound {
namespace {

Result<const boost::json::value*> at(const boost::json::array& args, std::size_t n) {
  if (n >= args.size()) return fail("missing argument " + std::to_string(n + 1));
  return &args[n];
}

Error wrongType(std::size_t n, const char* want) {
  return Error("argument " + std::to_string(n + 1) + " must be " + want);
}

}  // namespace

Result<std::string> text(const boost::json::array& args, std::size_t n) {
  auto v = at(args, n);
  if (!v) return fail(v.error());
  if ((*v)->is_null()) return std::string();
  if (!(*v)->is_string()) return fail(wrongType(n, "text"));
  return std::string((*v)->get_string());
}

Result<std::int64_t> integer(const boost::json::array& args, std::size_t n) {
  auto v = at(args, n);
  if (!v) return fail(v.error());
  const auto& value = **v;
  if (value.is_int64()) return value.get_int64();
  if (value.is_uint64() && value.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(value.get_uint64());
  }
  if (value.is_double()) {
    double d = value.get_double();
    // JavaScript numbers arrive as doubles; only exact integers in the safe range are accepted.
    // The range comes first: converting a double outside int64's range (or NaN) is undefined.
    if (d >= -9007199254740991.0 && d <= 9007199254740991.0 && d == static_cast<double>(static_cast<std::int64_t>(d))) {
      return static_cast<std::int64_t>(d);
    }
  }
  return fail(wrongType(n, "an integer"));
}

Result<bool> flag(const boost::json::array& args, std::size_t n) {
  auto v = at(args, n);
  if (!v) return fail(v.error());
  if (!(*v)->is_bool()) return fail(wrongType(n, "true or false"));
  return (*v)->get_bool();
}

Result<std::vector<std::uint8_t>> bytes(const boost::json::array& args, std::size_t n) {
  auto v = at(args, n);
  if (!v) return fail(v.error());
  if ((*v)->is_null()) return std::vector<std::uint8_t>();
  if (!(*v)->is_string()) return fail(wrongType(n, "Base64 text"));
  auto decoded = base64Decode(std::string_view((*v)->get_string()));
  if (!decoded) return fail(wrongType(n, "Base64 text"));
  return std::move(*decoded);
}

Result<boost::json::value> any(const boost::json::array& args, std::size_t n) {
  auto v = at(args, n);
  if (!v) return fail(v.error());
  return **v;
}

Result<void> expectCount(const boost::json::array& args, std::size_t count) {
  if (args.size() != count) {
    return fail("expected " + std::to_string(count) + " arguments, got " + std::to_string(args.size()));
  }
  return {};
}

}  // namespace bound
}  // namespace mervik
