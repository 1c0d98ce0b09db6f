#pragma once
// A private D-Bus session bus for one test, and a small StatusNotifierWatcher on it: what a
// desktop's notification area offers a StatusNotifierItem. It records the items that register
// and lets the test read an item's properties and click its menu (com.canonical.dbusmenu).

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/child_process.hpp"
#include "util/result.hpp"

namespace mervik::test {

// dbus-daemon with a session configuration, listening in a private folder; ends with the
// object.
class PrivateSessionBus {
 public:
  [[nodiscard]] static Result<std::unique_ptr<PrivateSessionBus>> start();
  ~PrivateSessionBus();
  const std::string& address() const { return address_; }

 private:
  PrivateSessionBus() = default;
  std::unique_ptr<ProcessLauncher> launcher_;
  std::unique_ptr<ChildProcess> daemon_;
  std::filesystem::path folder_;
  std::string address_;
};

struct RegisteredItem {
  std::string service;  // the bus name to call
  std::string path;     // the item's object path
};

struct MenuEntry {
  int id = 0;
  std::string label;
};

class NotifierWatcher {
 public:
  // Owns "org.kde.StatusNotifierWatcher" on the bus at `address` and serves it on a thread of
  // its own.
  [[nodiscard]] static Result<std::unique_ptr<NotifierWatcher>> start(const std::string& address);
  ~NotifierWatcher();

  // Gives up the watcher's name, as a notification area that ends; the items can still be
  // asked.
  [[nodiscard]] Result<void> releaseName();
  // Polls until an item registered, or `timeout` passes.
  std::optional<RegisteredItem> waitForItem(std::chrono::milliseconds timeout);
  // A string property of the item ("Title", "Status", "IconName", "Menu").
  [[nodiscard]] Result<std::string> itemProperty(const RegisteredItem& item, const std::string& name);
  // The top-level entries of the item's menu.
  [[nodiscard]] Result<std::vector<MenuEntry>> menu(const RegisteredItem& item);
  // Clicks the entry labelled `label`. Without `awaitReply` the click asks for no answer, for
  // an entry after which the item's process may end before it could answer.
  [[nodiscard]] Result<void> click(const RegisteredItem& item, const std::string& label, bool awaitReply = true);

  struct Impl;

 private:
  explicit NotifierWatcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace mervik::test
