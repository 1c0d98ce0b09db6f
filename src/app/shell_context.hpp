#pragma once
// What the desktop shell offers the application object once its window exists: events to the
// page, dialogs, the browser and quitting. The shell implements it; tests use a recording fake.

#include <string>
#include <string_view>

#include "util/result.hpp"

namespace mervik {

// Every operation may be called from any thread.
class ShellContext {
 public:
  virtual ~ShellContext() = default;

  // Emits the shell event `name` to the page; `args` is the JSON array text of its values,
  // passed on unchanged.
  virtual void emit(std::string_view name, std::string args) = 0;
  // Opens `url` in the user's default browser.
  virtual void openURL(const std::string& url) = 0;
  // The open-file dialog titled `title` (no default folder, no filters); "" when cancelled.
  [[nodiscard]] virtual Result<std::string> openFileDialog(const std::string& title) = 0;
  // The save-file dialog titled `title`, pre-filled with `suggestedName`; "" when cancelled.
  [[nodiscard]] virtual Result<std::string> saveFileDialog(const std::string& title,
                                                           const std::string& suggestedName) = 0;
  // Ends the application (the shell then calls shutdown).
  virtual void quit() = 0;
};

}  // namespace mervik
