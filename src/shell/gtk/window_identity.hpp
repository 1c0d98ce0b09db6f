#pragma once
// The X11 identity of a window process: WM_CLASS instance and class names, by which other
// processes of the program recognise its windows and the taskbar groups them.

#include <string>
#include <string_view>

namespace mervik::shell {

// "MervikWindow-" + the first 8 bytes of SHA-256(origin) as 16 lower-case hex digits + "-".
// An invalid origin is passed as "" by the caller, which hashes the empty text.
std::string windowClassPrefix(std::string_view origin);

struct WindowIdentity {
  std::string instance;   // WM_CLASS instance: the prefix + the process id
  std::string className;  // WM_CLASS class: "Mervik" for the first window process, else "Mervik.Window.<pid>"
};

// The names for process `pid`; `first` for the process that holds the first-window lock, so
// that later processes get taskbar buttons of their own.
WindowIdentity windowIdentity(std::string_view prefix, long pid, bool first);

}  // namespace mervik::shell
