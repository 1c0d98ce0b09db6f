#pragma once
// What the desktop shell offers the application object once its window exists: events to the
// page, dialogs, the browser and quitting. The shell implements it; tests use a recording fake.

#include <string>
#include <string_view>

#include "util/result.hpp"

namespace mervik {

// The failure of ShellContext::openURL, for the user.
inline constexpr std::string_view kOpenURLFailed = "Не удалось открыть браузер";
// The shell event that carries an address the backend itself tried to open (the browser
// sign-in page) when opening it failed: (address, failure text).
inline constexpr std::string_view kOpenURLFailedEvent = "mervik-open-url-failed";

// Every operation may be called from any thread.
class ShellContext {
 public:
  virtual ~ShellContext() = default;

  // Emits the shell event `name` to the page; `args` is the JSON array text of its values,
  // passed on unchanged.
  virtual void emit(std::string_view name, std::string args) = 0;
  // Opens `url` in the user's default browser. Fails with kOpenURLFailed when the system could
  // not hand it to a browser (none installed, no handler for the link), so the user can be
  // given the address to open by hand.
  [[nodiscard]] virtual Result<void> openURL(const std::string& url) = 0;
  // The open-file dialog titled `title` (no default folder, no filters); "" when cancelled.
  [[nodiscard]] virtual Result<std::string> openFileDialog(const std::string& title) = 0;
  // The save-file dialog titled `title`, pre-filled with `suggestedName`; "" when cancelled.
  [[nodiscard]] virtual Result<std::string> saveFileDialog(const std::string& title,
                                                           const std::string& suggestedName) = 0;
  // Ends the application (the shell then calls shutdown).
  virtual void quit() = 0;
};

}  // namespace mervik
