#pragma once
// Errors as values. An Error carries the text a user may see (final, usually Russian) and may
// wrap a cause. Shared error values are compared by identity through the wrap chain, never by
// text: `is(err, errReloginRequired)` holds for an error that wraps errReloginRequired at any
// depth, whatever its text says.

#include <memory>
#include <string>
#include <string_view>

namespace mervik {

class Error {
 public:
  // A new error value with its own identity.
  explicit Error(std::string text);
  // An error with the given full text that wraps `cause` (like "%w": `is` sees through it).
  Error(std::string text, const Error& cause);

  // "context: cause text", wrapping cause.
  static Error wrap(std::string_view context, const Error& cause);

  // The full text of this error.
  const std::string& text() const { return node_->text; }
  // The wrapped error, or nullptr.
  const Error* cause() const { return node_->cause.get(); }

  // True when this error or any error it wraps is `target` (the same value, not the same text).
  bool is(const Error& target) const;

  // Identity comparison of this one value (no chain walk).
  bool sameAs(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Error> cause;
  };
  std::shared_ptr<const Node> node_;
};

inline bool is(const Error& err, const Error& target) { return err.is(target); }

// Errors shared by every layer.
extern const Error errCanceled;          // the Context was cancelled
extern const Error errDeadlineExceeded;  // the Context's deadline passed

}  // namespace mervik
