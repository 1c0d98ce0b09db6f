#include "platform/linux/session_idle.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/linux/child_process.hpp"
#include "platform/linux/input_state.hpp"
#include "support/temp_dir.hpp"

#ifdef MERVIK_HAVE_GIO
#include <gio/gio.h>
#endif

namespace mervik {
namespace {

using namespace std::chrono_literals;

TEST(SessionIdleTest, NoBusAnswersUnknown) {
  EXPECT_EQ(sessionBusIdle("")->idleTime(), std::nullopt);
  test::TempDir dir;
  // A socket path where nothing listens.
  auto nowhere = sessionBusIdle("unix:path=" + (dir.path() / "bus").string(), 200ms);
  EXPECT_EQ(nowhere->idleTime(), std::nullopt);
  EXPECT_EQ(nowhere->keyState('A'), KeyState::Unknown);
}

TEST(SessionIdleTest, TheSessionBusIsFoundFromTheEnvironment) {
  std::optional<std::string> savedAddress, savedRuntime;
  if (const char* v = std::getenv("DBUS_SESSION_BUS_ADDRESS")) savedAddress = v;
  if (const char* v = std::getenv("XDG_RUNTIME_DIR")) savedRuntime = v;
  test::TempDir dir;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/somewhere/bus", 1);
  ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  auto fromVariable = sessionBusAddress();
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  auto withoutSocket = sessionBusAddress();
  if (savedAddress) ::setenv("DBUS_SESSION_BUS_ADDRESS", savedAddress->c_str(), 1);
  if (savedRuntime) ::setenv("XDG_RUNTIME_DIR", savedRuntime->c_str(), 1);
  else ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(fromVariable, "unix:path=/somewhere/bus");
  // No bus socket in the runtime folder: no bus (none is started for us).
  EXPECT_EQ(withoutSocket, std::nullopt);
}

#ifdef MERVIK_HAVE_GIO

constexpr const char* kDbusDaemon = "/usr/bin/dbus-daemon";

// A private session bus for one test: its own daemon on a socket in a private folder.
class PrivateBus {
 public:
  static std::unique_ptr<PrivateBus> start(std::string& failure) {
    if (::access(kDbusDaemon, X_OK) != 0) {
      failure = std::string(kDbusDaemon) + " is not installed";
      return nullptr;
    }
    auto bus = std::make_unique<PrivateBus>();
    ChildCommand command;
    command.program = kDbusDaemon;
    command.args = {"--session", "--nofork", "--nopidfile", "--print-address=1",
                    "--address=unix:path=" + (bus->dir_.path() / "bus").string()};
    auto daemon = bus->launcher_->start(command);
    if (!daemon) {
      failure = daemon.error().text();
      return nullptr;
    }
    bus->daemon_ = std::move(*daemon);
    auto address = bus->daemon_->readLine(Context::background(), 10s);
    if (!address) {
      failure = address.error().text();
      return nullptr;
    }
    bus->address_ = *address;
    return bus;
  }

  const std::string& address() const { return address_; }

 private:
  test::TempDir dir_;
  std::unique_ptr<ProcessLauncher> launcher_ = linuxProcessLauncher();
  std::unique_ptr<ChildProcess> daemon_;
  std::string address_;
};

// One desktop idle service on the bus, served from its own thread and main loop.
class FakeIdleService {
 public:
  enum class Kind { ScreenSaver, Mutter };
  enum class Behaviour { Answer, Fail, Silent };

  FakeIdleService(const std::string& address, Kind kind, Behaviour behaviour, std::uint64_t idleMillis = 0)
      : kind_(kind), behaviour_(behaviour), idle_(idleMillis) {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    thread_ = std::thread([this, address] { serve(address); });
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return ready_; });
  }

  ~FakeIdleService() {
    g_main_loop_quit(loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  bool registered() {
    std::lock_guard lock(mu_);
    return registered_;
  }
  void setIdle(std::uint64_t millis) {
    std::lock_guard lock(mu_);
    idle_ = millis;
  }

 private:
  const char* name() const {
    return kind_ == Kind::ScreenSaver ? "org.freedesktop.ScreenSaver" : "org.gnome.Mutter.IdleMonitor";
  }
  const char* path() const {
    return kind_ == Kind::ScreenSaver ? "/org/freedesktop/ScreenSaver" : "/org/gnome/Mutter/IdleMonitor/Core";
  }
  const char* introspection() const {
    return kind_ == Kind::ScreenSaver
               ? "<node><interface name='org.freedesktop.ScreenSaver'><method name='GetSessionIdleTime'>"
                 "<arg type='u' direction='out'/></method></interface></node>"
               : "<node><interface name='org.gnome.Mutter.IdleMonitor'><method name='GetIdletime'>"
                 "<arg type='t' direction='out'/></method></interface></node>";
  }

  static void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                     GDBusMethodInvocation* invocation, gpointer self) {
    static_cast<FakeIdleService*>(self)->answer(invocation);
  }

  void answer(GDBusMethodInvocation* invocation) {
    std::uint64_t idle = 0;
    {
      std::lock_guard lock(mu_);
      idle = idle_;
    }
    switch (behaviour_) {
      case Behaviour::Answer:
        g_dbus_method_invocation_return_value(
            invocation, kind_ == Kind::ScreenSaver ? g_variant_new("(u)", static_cast<guint32>(idle))
                                                   : g_variant_new("(t)", static_cast<guint64>(idle)));
        return;
      case Behaviour::Fail:
        // What GNOME's screensaver service answers for the idle time.
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.NotSupported",
                                                   "This method is not part of the idle inhibition specification");
        return;
      case Behaviour::Silent:
        // Kept unanswered until the service ends.
        unanswered_.push_back(invocation);
        return;
    }
  }

  void serve(const std::string& address) {
    g_main_context_push_thread_default(context_);
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    guint registration = 0;
    if (connection != nullptr) {
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection(), nullptr);
      static const GDBusInterfaceVTable vtable{&FakeIdleService::onCall, nullptr, nullptr, {}};
      registration =
          g_dbus_connection_register_object(connection, path(), node->interfaces[0], &vtable, this, nullptr, nullptr);
      g_dbus_node_info_unref(node);
      GVariant* owned = g_dbus_connection_call_sync(
          connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", name(), 4u /* do not queue */), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000,
          nullptr, nullptr);
      guint32 reply = 0;
      if (owned != nullptr) {
        g_variant_get(owned, "(u)", &reply);
        g_variant_unref(owned);
      }
      std::lock_guard lock(mu_);
      registered_ = registration != 0 && reply == 1;  // 1: the primary owner
    }
    // Ready once the loop runs, so that quitting it from the destructor cannot come first.
    GSource* started = g_idle_source_new();
    g_source_set_callback(
        started,
        [](gpointer self) -> gboolean {
          auto* service = static_cast<FakeIdleService*>(self);
          {
            std::lock_guard lock(service->mu_);
            service->ready_ = true;
          }
          service->cv_.notify_all();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(started, context_);
    g_source_unref(started);
    g_main_loop_run(loop_);
    for (GDBusMethodInvocation* invocation : unanswered_) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "ended");
    }
    if (connection != nullptr) {
      if (registration != 0) g_dbus_connection_unregister_object(connection, registration);
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    // Runs what closing queued on this context before it is dropped.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
  }

  const Kind kind_;
  const Behaviour behaviour_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;
  bool registered_ = false;
  std::uint64_t idle_;
  std::vector<GDBusMethodInvocation*> unanswered_;  // only the service's thread touches it
};

class SessionBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string failure;
    bus_ = PrivateBus::start(failure);
    if (!bus_) GTEST_SKIP() << failure;
  }
  std::unique_ptr<PrivateBus> bus_;
};

using Kind = FakeIdleService::Kind;
using Behaviour = FakeIdleService::Behaviour;

TEST_F(SessionBusTest, AsksTheServicesThatRunOnTheBus) {
  const struct {
    const char* what;
    std::optional<Behaviour> screenSaver;
    std::optional<Behaviour> mutter;
    std::optional<std::chrono::milliseconds> expected;
  } cases[] = {
      {"screensaver service (KDE, Xfce)", Behaviour::Answer, std::nullopt, 4321ms},
      {"Mutter only", std::nullopt, Behaviour::Answer, 5'000'000'123ms},
      {"GNOME: the screensaver refuses, Mutter answers", Behaviour::Fail, Behaviour::Answer, 5'000'000'123ms},
      {"a screensaver that never answers, Mutter answers", Behaviour::Silent, Behaviour::Answer, 5'000'000'123ms},
      {"both refuse", Behaviour::Fail, Behaviour::Fail, std::nullopt},
      {"none runs", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    std::unique_ptr<FakeIdleService> screenSaver, mutter;
    if (c.screenSaver) screenSaver = std::make_unique<FakeIdleService>(bus_->address(), Kind::ScreenSaver, *c.screenSaver, 4321);
    if (c.mutter) mutter = std::make_unique<FakeIdleService>(bus_->address(), Kind::Mutter, *c.mutter, 5'000'000'123);
    ASSERT_TRUE(!screenSaver || screenSaver->registered()) << c.what;
    ASSERT_TRUE(!mutter || mutter->registered()) << c.what;
    auto idle = sessionBusIdle(bus_->address(), 300ms);
    EXPECT_EQ(idle->idleTime(), c.expected) << c.what;
    // Asked again, the service that answered is asked first and still answers.
    EXPECT_EQ(idle->idleTime(), c.expected) << c.what;
  }
}

TEST_F(SessionBusTest, FollowsTheServiceAndItsDisappearance) {
  auto idle = sessionBusIdle(bus_->address(), 300ms);
  {
    FakeIdleService service(bus_->address(), Kind::ScreenSaver, Behaviour::Answer, 10);
    ASSERT_TRUE(service.registered());
    EXPECT_EQ(idle->idleTime(), 10ms);
    service.setIdle(125'000);
    EXPECT_EQ(idle->idleTime(), 125'000ms);
  }
  // The service left the bus; the bus itself still answers.
  EXPECT_EQ(idle->idleTime(), std::nullopt);
}

TEST_F(SessionBusTest, TheDesktopInputStateFallsBackToTheBus) {
  FakeIdleService service(bus_->address(), Kind::Mutter, Behaviour::Answer, 777);
  ASSERT_TRUE(service.registered());
  const struct {
    const char* what;
    InputSources sources;
  } cases[] = {
      {"no X display", {.display = "", .sessionBus = bus_->address(), .wayland = false}},
      {"Wayland session", {.display = "", .sessionBus = bus_->address(), .wayland = true}},
  };
  for (const auto& c : cases) {
    auto input = linuxInputState(c.sources);
    EXPECT_EQ(input->idleTime(), 777ms) << c.what;
    EXPECT_EQ(input->keyState('A'), KeyState::Unknown) << c.what;
  }
  EXPECT_EQ(linuxInputState({.display = "", .sessionBus = "", .wayland = false})->idleTime(), std::nullopt);
}

#endif

}  // namespace
}  // namespace mervik
