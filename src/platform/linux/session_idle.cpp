#include "platform/linux/session_idle.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <iterator>
#include <cstdlib>
#include <mutex>
#include <thread>

#ifdef MERVIK_HAVE_GIO
#include <gio/gio.h>
#endif

namespace mervik {

std::optional<std::string> sessionBusAddress() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address != nullptr && *address != '\0') {
    return std::string(address);
  }
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime != '\0') {
    std::string socket = std::string(runtime) + "/bus";
    struct stat info{};
    if (::stat(socket.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) return "unix:path=" + socket;
  }
  return std::nullopt;
}

namespace {

class NoIdle final : public InputState {
 public:
  std::optional<std::chrono::milliseconds> idleTime() override { return std::nullopt; }
  KeyState keyState(int) override { return KeyState::Unknown; }
};

#ifdef MERVIK_HAVE_GIO

struct IdleService {
  const char* name;
  const char* path;
  const char* interface;
  const char* method;
  const char* replyType;  // one unsigned integer of milliseconds: "(u)" or "(t)"
};

constexpr IdleService kServices[] = {
    {"org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver",
     "GetSessionIdleTime", "(u)"},
    {"org.gnome.Mutter.IdleMonitor", "/org/gnome/Mutter/IdleMonitor/Core", "org.gnome.Mutter.IdleMonitor",
     "GetIdletime", "(t)"},
};
constexpr std::size_t kServiceCount = std::size(kServices);

// Connects to the bus, giving up after `limit`: a bus that accepts the socket but never
// finishes the handshake must not hold the caller.
GDBusConnection* connectBounded(const std::string& address, std::chrono::milliseconds limit) {
  GCancellable* cancellable = g_cancellable_new();
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, limit, [&] { return finished; })) g_cancellable_cancel(cancellable);
  });
  GError* error = nullptr;
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, cancellable, &error);
  {
    std::lock_guard lock(mu);
    finished = true;
  }
  cv.notify_one();
  watchdog.join();
  g_object_unref(cancellable);
  if (error != nullptr) g_error_free(error);
  if (connection != nullptr) g_dbus_connection_set_exit_on_close(connection, FALSE);
  return connection;
}

class SessionBusIdle final : public InputState {
 public:
  SessionBusIdle(std::string address, std::chrono::milliseconds callTimeout, std::chrono::milliseconds retryAfter)
      : address_(std::move(address)), callTimeout_(callTimeout), retryAfter_(retryAfter) {}

  ~SessionBusIdle() override {
    if (connection_ != nullptr) {
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
  }

  std::optional<std::chrono::milliseconds> idleTime() override {
    std::lock_guard lock(mu_);
    if (!connected()) return std::nullopt;
    for (std::size_t i = 0; i < kServiceCount; ++i) {
      std::size_t index = (preferred_ + i) % kServiceCount;
      if (auto idle = ask(kServices[index])) {
        preferred_ = index;
        return idle;
      }
    }
    return std::nullopt;
  }

  KeyState keyState(int) override { return KeyState::Unknown; }

 private:
  // A lost bus (the session restarted it) is connected to again, within the retry pace.
  bool connected() {
    if (connection_ != nullptr && !g_dbus_connection_is_closed(connection_)) return true;
    const auto now = std::chrono::steady_clock::now();
    if (attempted_ && now < nextAttempt_) return false;
    attempted_ = true;
    nextAttempt_ = now + retryAfter_;
    if (connection_ != nullptr) g_object_unref(connection_);
    connection_ = connectBounded(address_, callTimeout_);
    return connection_ != nullptr;
  }

  std::optional<std::chrono::milliseconds> ask(const IdleService& service) {
    GError* error = nullptr;
    // No auto-start: asking for the idle time must not launch a screensaver.
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, service.name, service.path, service.interface, service.method, nullptr,
        G_VARIANT_TYPE(service.replyType), G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<gint>(callTimeout_.count()),
        nullptr, &error);
    if (reply == nullptr) {
      if (error != nullptr) g_error_free(error);
      return std::nullopt;
    }
    std::uint64_t millis = 0;
    if (service.replyType[1] == 'u') {
      guint32 value = 0;
      g_variant_get(reply, "(u)", &value);
      millis = value;
    } else {
      guint64 value = 0;
      g_variant_get(reply, "(t)", &value);
      millis = value;
    }
    g_variant_unref(reply);
    return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(
        std::min<std::uint64_t>(millis, static_cast<std::uint64_t>(INT64_MAX))));
  }

  std::mutex mu_;
  const std::string address_;
  const std::chrono::milliseconds callTimeout_;
  const std::chrono::milliseconds retryAfter_;
  GDBusConnection* connection_ = nullptr;
  bool attempted_ = false;
  std::chrono::steady_clock::time_point nextAttempt_;
  std::size_t preferred_ = 0;
};

#endif

}  // namespace

std::unique_ptr<InputState> sessionBusIdle(std::string busAddress, std::chrono::milliseconds callTimeout,
                                           std::chrono::milliseconds retryAfter) {
#ifdef MERVIK_HAVE_GIO
  if (!busAddress.empty()) return std::make_unique<SessionBusIdle>(std::move(busAddress), callTimeout, retryAfter);
#else
  (void)busAddress;
  (void)callTimeout;
  (void)retryAfter;
#endif
  return std::make_unique<NoIdle>();
}

}  // namespace mervik
