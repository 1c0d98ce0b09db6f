#pragma once
// What an X client sees of the top-level windows on the test display: names, class, size and
// size hints, whether mapped, and their pixels as a PNG.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace mervik::test {

struct XWindowInfo {
  unsigned long id = 0;
  std::string title;      // WM_NAME
  std::string instance;   // WM_CLASS instance
  std::string className;  // WM_CLASS class
  int width = 0;
  int height = 0;
  int minWidth = 0;  // WM_NORMAL_HINTS, 0 when not given
  int minHeight = 0;
  bool viewable = false;
};

// The children of the root window of `display` (without a window manager these are the
// applications' top-level windows).
[[nodiscard]] Result<std::vector<XWindowInfo>> topLevelWindows(const std::string& display);

// Polls until a window satisfies `match` (and is viewable when `viewable`), or `timeout` passes.
std::optional<XWindowInfo> waitForWindow(const std::string& display, const std::function<bool(const XWindowInfo&)>& match,
                                         std::chrono::milliseconds timeout, bool viewable = true);

// Clicks the left button at (x, y) inside `window` through xdotool. False when it fails.
bool clickWindow(const std::string& display, unsigned long window, int x, int y);

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
};

struct Screenshot {
  int width = 0;
  int height = 0;
  std::vector<Rgb> pixels;  // row by row
  Rgb at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

// The window's pixels, written to `png` as well.
[[nodiscard]] Result<Screenshot> captureWindow(const std::string& display, unsigned long window,
                                               const std::filesystem::path& png);

}  // namespace mervik::test
