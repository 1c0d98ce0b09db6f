#include "platform/linux/input_state.hpp"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>

#include "platform/linux/session_idle.hpp"

#ifdef MERVIK_HAVE_X11
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>
#ifdef MERVIK_HAVE_XI
#include <X11/extensions/XInput2.h>
#endif
#endif

namespace mervik {

namespace {

#ifdef MERVIK_HAVE_X11

// Opens the display on a helper thread so a server that accepts the connection but never
// answers cannot hold the caller; an abandoned attempt closes its display when it finishes.
Display* openDisplayBounded(const std::optional<std::string>& name, std::chrono::milliseconds limit) {
  struct Attempt {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool abandoned = false;
    Display* display = nullptr;
  };
  auto attempt = std::make_shared<Attempt>();
  std::thread([attempt, name] {
    Display* display = XOpenDisplay(name ? name->c_str() : nullptr);
    std::lock_guard lock(attempt->mu);
    if (attempt->abandoned) {
      if (display != nullptr) XCloseDisplay(display);
      return;
    }
    attempt->display = display;
    attempt->done = true;
    attempt->cv.notify_one();
  }).detach();
  std::unique_lock lock(attempt->mu);
  if (!attempt->cv.wait_for(lock, limit, [&] { return attempt->done; })) {
    attempt->abandoned = true;
    return nullptr;
  }
  return attempt->display;
}

// Xlib's default I/O error handler ends the process when a server goes away. The handler is
// process-wide, so ours returns quietly only for our own connections (their exit handler then
// marks them dead) and hands every other connection to the handler it replaced. A toolkit that
// installs its own handler later takes over again; a lost server ends such a program anyway.
class IoErrorGuard {
 public:
  // Never destroyed: connections may be closed during static destruction.
  static IoErrorGuard& instance() {
    static IoErrorGuard* guard = new IoErrorGuard;
    return *guard;
  }

  void add(Display* display) {
    std::lock_guard lock(mu_);
    ours_.insert(display);
  }
  void remove(Display* display) {
    std::lock_guard lock(mu_);
    ours_.erase(display);
  }

 private:
  IoErrorGuard() { previous_ = XSetIOErrorHandler(&IoErrorGuard::onIoError); }

  static int onIoError(Display* display) {
    IoErrorGuard& self = instance();
    XIOErrorHandler previous;
    {
      std::lock_guard lock(self.mu_);
      if (self.ours_.count(display) != 0) return 0;
      previous = self.previous_;
    }
    return previous != nullptr ? previous(display) : 0;
  }

  std::mutex mu_;
  std::set<Display*> ours_;
  XIOErrorHandler previous_ = nullptr;
};

class X11InputState final : public InputState {
 public:
  explicit X11InputState(Display* display) : display_(display) {
    if (display_ == nullptr) return;
    IoErrorGuard::instance().add(display_);
    // The default exit handler ends the process; this one marks the connection dead, so later
    // answers are "unknown".
    XSetIOErrorExitHandler(display_, &X11InputState::onConnectionLost, this);
    int eventBase = 0, errorBase = 0;
    if (XScreenSaverQueryExtension(display_, &eventBase, &errorBase)) info_ = XScreenSaverAllocInfo();
#ifdef MERVIK_HAVE_XI
    int opcode = 0, major = 2, minor = 0;
    if (XQueryExtension(display_, "XInputExtension", &opcode, &eventBase, &errorBase) &&
        XIQueryVersion(display_, &major, &minor) == Success) {
      int count = 0;
      if (XIDeviceInfo* devices = XIQueryDevice(display_, XIAllMasterDevices, &count)) {
        for (int i = 0; i < count; ++i) {
          if (devices[i].use == XIMasterPointer) masterPointers_.push_back(devices[i].deviceid);
        }
        XIFreeDeviceInfo(devices);
      }
    }
#endif
  }

  ~X11InputState() override {
    if (display_ == nullptr) return;
    if (info_ != nullptr) XFree(info_);
    // A lost connection is left open: closing it would report the loss once more.
    if (!lost_) XCloseDisplay(display_);
    IoErrorGuard::instance().remove(display_);
  }

  std::optional<std::chrono::milliseconds> idleTime() override {
    std::lock_guard lock(mu_);
    if (!usable() || info_ == nullptr) return std::nullopt;
    if (!XScreenSaverQueryInfo(display_, DefaultRootWindow(display_), info_) || lost_) return std::nullopt;
    return std::chrono::milliseconds(info_->idle);
  }

  KeyState keyState(int virtualKey) override {
    std::lock_guard lock(mu_);
    if (!usable()) return KeyState::Unknown;
    if (unsigned mask = buttonMask(virtualKey); mask != 0) {
      Window root = 0, child = 0;
      int rootX = 0, rootY = 0, winX = 0, winY = 0;
      unsigned state = 0;
      // False only means the pointer is on another screen; the button state is filled anyway.
      XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &rootX, &rootY, &winX, &winY, &state);
      if (lost_) return KeyState::Unknown;
      return (state & mask) != 0 ? KeyState::Down : KeyState::Up;
    }
    if (int button = sideButton(virtualKey); button != 0) return sideButtonState(button);
    std::vector<unsigned long> keysyms = x11KeysymsForVirtualKey(virtualKey);
    std::vector<KeyCode> codes;
    for (unsigned long keysym : keysyms) {
      KeyCode code = XKeysymToKeycode(display_, static_cast<KeySym>(keysym));
      if (code != 0) codes.push_back(code);
    }
    if (codes.empty()) return KeyState::Unknown;
    std::array<char, 32> keys{};
    XQueryKeymap(display_, keys.data());
    if (lost_) return KeyState::Unknown;
    for (KeyCode code : codes) {
      if ((static_cast<unsigned char>(keys[code / 8]) >> (code % 8)) & 1) return KeyState::Down;
    }
    return KeyState::Up;
  }

 private:
  // The core pointer state carries buttons 1–5 only; the side buttons (X buttons 8 and 9) are
  // read through XInput 2, and stay unknown without it.
  static int sideButton(int virtualKey) {
    switch (virtualKey) {
      case vk::kXButton1: return 8;
      case vk::kXButton2: return 9;
      default: return 0;
    }
  }

  KeyState sideButtonState(int button) {
#ifdef MERVIK_HAVE_XI
    if (masterPointers_.empty()) return KeyState::Unknown;
    // Held on any pointer of the desktop (there is more than one only with several seats).
    bool down = false;
    for (int pointer : masterPointers_) {
      Window root = 0, child = 0;
      double rootX = 0, rootY = 0, winX = 0, winY = 0;
      XIButtonState buttons{};
      XIModifierState modifiers{};
      XIGroupState group{};
      XIQueryPointer(display_, pointer, DefaultRootWindow(display_), &root, &child, &rootX, &rootY, &winX, &winY,
                     &buttons, &modifiers, &group);
      if (buttons.mask != nullptr) {
        down = down || (button < buttons.mask_len * 8 && XIMaskIsSet(buttons.mask, button));
        XFree(buttons.mask);
      }
      if (lost_) break;
    }
    if (lost_) return KeyState::Unknown;
    return down ? KeyState::Down : KeyState::Up;
#else
    (void)button;
    return KeyState::Unknown;
#endif
  }

  static unsigned buttonMask(int virtualKey) {
    switch (virtualKey) {
      case vk::kLButton: return Button1Mask;
      case vk::kMButton: return Button2Mask;
      case vk::kRButton: return Button3Mask;
      default: return 0;
    }
  }

  static void onConnectionLost(Display*, void* self) { static_cast<X11InputState*>(self)->lost_ = true; }

  bool usable() const { return display_ != nullptr && !lost_; }

  std::mutex mu_;
  Display* display_;
  XScreenSaverInfo* info_ = nullptr;
  std::vector<int> masterPointers_;  // XInput 2 devices; empty without the extension
  std::atomic<bool> lost_{false};
};

#endif

class UnknownInputState final : public InputState {
 public:
  std::optional<std::chrono::milliseconds> idleTime() override { return std::nullopt; }
  KeyState keyState(int) override { return KeyState::Unknown; }
};

// Keys from the display; the idle time from the display, else from the session bus.
class DesktopInputState final : public InputState {
 public:
  DesktopInputState(std::unique_ptr<InputState> display, std::unique_ptr<InputState> bus)
      : display_(std::move(display)), bus_(std::move(bus)) {}

  std::optional<std::chrono::milliseconds> idleTime() override {
    if (auto idle = display_->idleTime()) return idle;
    return bus_->idleTime();
  }
  KeyState keyState(int virtualKey) override { return display_->keyState(virtualKey); }

 private:
  std::unique_ptr<InputState> display_;
  std::unique_ptr<InputState> bus_;
};

bool nonEmptyEnv(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

bool waylandSessionFromEnv() {
  const char* type = std::getenv("XDG_SESSION_TYPE");
  return nonEmptyEnv("WAYLAND_DISPLAY") || (type != nullptr && std::string_view(type) == "wayland");
}

std::unique_ptr<InputState> displayInputState(const std::optional<std::string>& name) {
#ifdef MERVIK_HAVE_X11
  if (name ? name->empty() : !nonEmptyEnv("DISPLAY")) return std::make_unique<UnknownInputState>();
  if (Display* display = openDisplayBounded(name, std::chrono::seconds(2))) {
    return std::make_unique<X11InputState>(display);
  }
#else
  (void)name;
#endif
  return std::make_unique<UnknownInputState>();
}

}  // namespace

std::unique_ptr<InputState> linuxInputState(InputSources sources) {
  const bool wayland = sources.wayland.value_or(waylandSessionFromEnv());
  std::unique_ptr<InputState> display =
      wayland ? std::make_unique<UnknownInputState>() : displayInputState(sources.display);
  std::optional<std::string> bus = sources.sessionBus ? sources.sessionBus : sessionBusAddress();
  return std::make_unique<DesktopInputState>(std::move(display), sessionBusIdle(bus.value_or("")));
}

}  // namespace mervik
