#pragma once
// Input state from the X display (XScreenSaver idle time, key map and pointer buttons).

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/input_state.hpp"

namespace mervik {

// Where the desktop's answers come from. For the display and the bus, nullopt means the
// session's own and "" means none.
struct InputSources {
  std::optional<std::string> display = std::nullopt;     // the X display ($DISPLAY)
  std::optional<std::string> sessionBus = std::nullopt;  // the D-Bus session bus (sessionBusAddress())
  // Whether the session is a Wayland one; nullopt: from $WAYLAND_DISPLAY and
  // $XDG_SESSION_TYPE. There the X server (Xwayland) sees only the input of X windows, so it
  // is not asked: keys are unknown and the idle time comes from the session bus alone.
  std::optional<bool> wayland = std::nullopt;
};

// Key state from the X display; idle time from its screensaver extension, else from the session
// bus (session_idle.hpp). The display connection is opened here, waiting at most about two
// seconds; without one keys are unknown. Built without X11, only the bus is asked.
std::unique_ptr<InputState> linuxInputState(InputSources sources = {});

// The X keysyms a virtual-key code stands for (any of them held means the key is held); empty
// for codes without a key (mouse buttons included). Exposed for tests.
std::vector<unsigned long> x11KeysymsForVirtualKey(int virtualKey);

}  // namespace mervik
