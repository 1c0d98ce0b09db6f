#include "platform/linux/input_state.hpp"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#if __has_include(<X11/keysym.h>)
#include <X11/keysym.h>
#define MERVIK_HAVE_KEYSYMS 1
#endif

#ifdef MERVIK_HAVE_X11
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>
#endif

namespace mervik {

std::vector<unsigned long> x11KeysymsForVirtualKey(int key) {
#ifdef MERVIK_HAVE_KEYSYMS
  if (key >= 'A' && key <= 'Z') return {static_cast<unsigned long>(XK_a + (key - 'A'))};
  if (key >= '0' && key <= '9') return {static_cast<unsigned long>(XK_0 + (key - '0'))};
  if (key >= vk::kNumpad0 && key <= vk::kNumpad0 + 9) return {static_cast<unsigned long>(XK_KP_0 + (key - vk::kNumpad0))};
  if (key >= vk::kF1 && key <= vk::kF24) return {static_cast<unsigned long>(XK_F1 + (key - vk::kF1))};
  switch (key) {
    case vk::kShift: return {XK_Shift_L, XK_Shift_R};
    case vk::kControl: return {XK_Control_L, XK_Control_R};
    case vk::kMenu: return {XK_Alt_L, XK_Alt_R, XK_ISO_Level3_Shift};
    case vk::kLShift: return {XK_Shift_L};
    case vk::kRShift: return {XK_Shift_R};
    case vk::kLControl: return {XK_Control_L};
    case vk::kRControl: return {XK_Control_R};
    case vk::kLMenu: return {XK_Alt_L};
    // Many layouts put AltGr (ISO_Level3_Shift) on the right Alt key.
    case vk::kRMenu: return {XK_Alt_R, XK_ISO_Level3_Shift};
    case vk::kSpace: return {XK_space};
    // Windows reports both Enter keys as VK_RETURN.
    case vk::kReturn: return {XK_Return, XK_KP_Enter};
    case vk::kTab: return {XK_Tab};
    case vk::kEscape: return {XK_Escape};
    case vk::kLeft: return {XK_Left};
    case vk::kUp: return {XK_Up};
    case vk::kRight: return {XK_Right};
    case vk::kDown: return {XK_Down};
    case vk::kInsert: return {XK_Insert};
    case vk::kDelete: return {XK_Delete};
    case vk::kHome: return {XK_Home};
    case vk::kEnd: return {XK_End};
    case vk::kPrior: return {XK_Prior};
    case vk::kNext: return {XK_Next};
    default: break;
  }
#else
  (void)key;
#endif
  return {};
}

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
  // The core pointer state carries buttons 1–5 only; the side buttons (8 and 9) stay unknown.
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
  std::atomic<bool> lost_{false};
};

#endif

class UnknownInputState final : public InputState {
 public:
  std::optional<std::chrono::milliseconds> idleTime() override { return std::nullopt; }
  KeyState keyState(int) override { return KeyState::Unknown; }
};

}  // namespace

std::unique_ptr<InputState> linuxInputState(std::optional<std::string> displayName) {
#ifdef MERVIK_HAVE_X11
  const char* fromEnv = std::getenv("DISPLAY");
  if (!displayName && (fromEnv == nullptr || *fromEnv == '\0')) return std::make_unique<UnknownInputState>();
  if (Display* display = openDisplayBounded(displayName, std::chrono::seconds(2))) {
    return std::make_unique<X11InputState>(display);
  }
#else
  (void)displayName;
#endif
  return std::make_unique<UnknownInputState>();
}

}  // namespace mervik
