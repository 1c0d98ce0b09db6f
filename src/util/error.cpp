#include "util/error.hpp"

namespace mervik {

Error::Error(std::string text) : node_(std::make_shared<Node>(Node{std::move(text), nullptr})) {}

Error::Error(std::string text, const Error& cause)
    : node_(std::make_shared<Node>(Node{std::move(text), std::make_shared<const Error>(cause)})) {}

Error Error::wrap(std::string_view context, const Error& cause) {
  std::string text(context);
  text += ": ";
  text += cause.text();
  return Error(std::move(text), cause);
}

bool Error::is(const Error& target) const {
  // Chains are short (a handful of wraps); a loop keeps deep chains off the stack.
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->node_ == target.node_) return true;
  }
  return false;
}

const Error errCanceled("context canceled");
const Error errDeadlineExceeded("context deadline exceeded");

}  // namespace mervik
