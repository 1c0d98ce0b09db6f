#pragma once
// The real page in the WebKitGTK window, wired as the executable wires it (App behind the
// bridge server, the window host, the page storage), against an in-process devserver with its
// control API. The page is the embedded one with a small driver added: it opens a bridge
// connection of its own and runs the scripts the test sends, answering through a bound method,
// so a test reads what the page shows while real keys, clicks and wheel steps go through
// xdotool to the window.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "desktop/x11_windows.hpp"
#include "devserver/devserver_fixture.hpp"

namespace mervik::test {

// What one script answered: its value as text, or the exception it threw.
struct ScriptAnswer {
  bool ok = false;
  std::string value;  // the value (String(value)) or the error's text
};

class PageWindow {
 public:
  PageWindow();
  ~PageWindow();
  PageWindow(const PageWindow&) = delete;
  PageWindow& operator=(const PageWindow&) = delete;

  // Set when the window or the service could not start.
  std::string error;

  Http& service() { return *service_; }
  const std::string& serviceOrigin() const { return serviceOrigin_; }

  // Runs the GTK loop on this thread and `script` on another; the loop ends when the script
  // returns. Once per window.
  void run(const std::function<void()>& script);

  // The body of an async function run in the page; its returned value comes back as text.
  // Fails (ok false) on an exception or when no answer comes within `timeout`.
  ScriptAnswer eval(const std::string& body, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Polls `expression` (a JavaScript expression) until it is truthy; false after `timeout`.
  bool waitFor(const std::string& expression, std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // The address and the start of the visible text, for failure messages.
  std::string describe();

  // The window on the display (after the page has loaded); 0 while not found.
  unsigned long windowId();
  // Real input to the window through xdotool: key names as xdotool spells them ("Escape",
  // "shift+Tab", "F6"), text typed, a left click and wheel steps at a point of the view.
  bool keys(const std::vector<std::string>& names);
  bool type(const std::string& text);
  bool click(int x, int y);
  bool wheel(int x, int y, bool up, int steps);
  // The middle of the element `selector` matches (the first, or the one at `index`), in
  // window coordinates.
  std::optional<std::pair<int, int>> centreOf(const std::string& selector, int index = 0);

  // Creates a service account with its chat user.
  struct Account {
    std::string email, password, id;
  };
  Account createAccount(const std::string& email, const std::string& name);
  // Signs in through the e-mail dialog and waits until the page is online.
  bool signInByEmail(const Account& account);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::unique_ptr<Http> service_;
  std::string serviceOrigin_;
};

// The text of a JavaScript string literal for `text`.
std::string jsString(const std::string& text);

}  // namespace mervik::test
