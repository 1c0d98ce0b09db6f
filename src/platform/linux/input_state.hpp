#pragma once
// Input state from the X display (XScreenSaver idle time, key map and pointer buttons).

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/input_state.hpp"

namespace mervik {

// Reads the X display `displayName` (nullopt: $DISPLAY). The connection is opened here,
// waiting at most about two seconds; without one every answer is unknown. Built without X11,
// every answer is unknown.
std::unique_ptr<InputState> linuxInputState(std::optional<std::string> displayName = std::nullopt);

// The X keysyms a virtual-key code stands for (any of them held means the key is held); empty
// for codes without a key (mouse buttons included). Exposed for tests.
std::vector<unsigned long> x11KeysymsForVirtualKey(int virtualKey);

}  // namespace mervik
