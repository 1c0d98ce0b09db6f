#pragma once
// Idle time from the desktop session's D-Bus services, for sessions whose X server cannot tell:
// Wayland sessions and X servers without the screensaver extension.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/input_state.hpp"

namespace mervik {

// Where the session bus is: $DBUS_SESSION_BUS_ADDRESS, else the user's bus socket in
// $XDG_RUNTIME_DIR; nullopt when neither exists (no bus is started for us).
std::optional<std::string> sessionBusAddress();

// Asks org.freedesktop.ScreenSaver (GetSessionIdleTime: KDE, Xfce and others) and Mutter's
// org.gnome.Mutter.IdleMonitor (GetIdletime: GNOME) on the bus at `busAddress`, the one that
// answered last first. Every call waits at most `callTimeout`; connecting waits at most
// `callTimeout` too, and a failed connection is tried again only after `retryAfter`. Keys are
// always unknown. Built without GIO, every answer is unknown.
std::unique_ptr<InputState> sessionBusIdle(std::string busAddress,
                                           std::chrono::milliseconds callTimeout = std::chrono::milliseconds(500),
                                           std::chrono::milliseconds retryAfter = std::chrono::seconds(30));

}  // namespace mervik
