/*
 * Reads and writes one secret text in the keyring through libsecret's blocking calls. Lookup and
 * store name the item by the same schema and attribute, so a lookup finds what a store saved. Each
 * call runs beside a timer thread that cancels it when the time is up, and the cancellation comes
 * back as an ordinary error result. In a build without libsecret both functions fail at once.
 */
#include "platform/linux/keyring.hpp"

#ifdef MERVIK_HAVE_LIBSECRET
#include <libsecret/secret.h>

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>
#endif

namespace mervik::platform_linux {

#ifdef MERVIK_HAVE_LIBSECRET

namespace {

constexpr const char* kSchemaName = "org.mervik.DataProtection";
constexpr const char* kAttribute = "key";
constexpr const char* kAttributeValue = "user-key";

const SecretSchema* schema() {
  static const SecretSchema value = [] {
    SecretSchema s{};
    s.name = kSchemaName;
    s.flags = SECRET_SCHEMA_NONE;
    // The other attribute slots stay zeroed by `s{}`; a null name ends the list.
    s.attributes[0].name = kAttribute;
    s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return s;
  }();
  return &value;
}

// Cancels a libsecret call that has not returned after `timeout`: a keyring that hangs (a
// prompt nobody answers, a stuck bus) must not hang the caller.
class CallTimer {
 public:
  explicit CallTimer(std::chrono::milliseconds timeout)
      : cancellable_(g_cancellable_new()), thread_([this, timeout](std::stop_token stop) {
          std::mutex mu;
          std::unique_lock lock(mu);
          std::condition_variable_any cv;
          // The predicate is never true, so the wait ends at the timeout or on a stop request; the
          // second test keeps a stop from being taken for a timeout.
          if (!cv.wait_for(lock, stop, timeout, [] { return false; }) && !stop.stop_requested()) {
            g_cancellable_cancel(cancellable_);
          }
        }) {}
  ~CallTimer() {
    // The thread must have ended before the unref, or it could cancel a freed object. The stop
    // request wakes it, so a quick call does not wait out the timeout.
    thread_.request_stop();
    thread_.join();
    g_object_unref(cancellable_);
  }
  CallTimer(const CallTimer&) = delete;
  CallTimer& operator=(const CallTimer&) = delete;

  GCancellable* cancellable() const { return cancellable_; }

 private:
  // Declared before `thread_`, so it is set before the thread that uses it starts.
  GCancellable* cancellable_;
  std::jthread thread_;
};

// Takes ownership of `error` and frees it once its message is copied; null gives just `what`.
Error takeError(std::string_view what, GError* error) {
  std::string text(what);
  if (error != nullptr) {
    text += ": ";
    text += error->message;
    g_error_free(error);
  }
  return Error(std::move(text));
}

}  // namespace

Result<std::optional<std::string>> keyringLookupKey(std::chrono::milliseconds timeout) {
  CallTimer timer(timeout);
  GError* error = nullptr;
  // The typed null pointer ends the variable argument list of attribute pairs.
  gchar* secret = secret_password_lookup_sync(schema(), timer.cancellable(), &error, kAttribute, kAttributeValue,
                                              static_cast<const char*>(nullptr));
  if (error != nullptr) return fail(takeError("keyring lookup failed", error));
  if (secret == nullptr) return std::optional<std::string>();
  std::string value(secret);
  secret_password_free(secret);
  return std::optional<std::string>(std::move(value));
}

Result<void> keyringStoreKey(const std::string& secret, std::chrono::milliseconds timeout) {
  CallTimer timer(timeout);
  GError* error = nullptr;
  gboolean stored = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, "Mervik data protection key",
                                               secret.c_str(), timer.cancellable(), &error, kAttribute,
                                               kAttributeValue, static_cast<const char*>(nullptr));
  if (!stored || error != nullptr) return fail(takeError("keyring store failed", error));
  return {};
}

#else

Result<std::optional<std::string>> keyringLookupKey(std::chrono::milliseconds) {
  return fail("built without keyring support");
}

Result<void> keyringStoreKey(const std::string&, std::chrono::milliseconds) {
  return fail("built without keyring support");
}

#endif

}  // namespace mervik::platform_linux
