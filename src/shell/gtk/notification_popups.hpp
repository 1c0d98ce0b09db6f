#pragma once
// The activity popups on screen: one undecorated, never-focused window per shown card,
// stacked in the bottom-right corner of the work area of the main window's monitor and
// painted by popup_painter. GTK thread only.

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/gtk/notification_stack.hpp"

namespace mervik::shell {

struct PopupClick;

class NotificationPopups {
 public:
  // `restoreMain` brings the main window to the front (a click on a popup or accepting a call).
  NotificationPopups(GtkWindow* main, std::function<void()> restoreMain);
  ~NotificationPopups();
  NotificationPopups(const NotificationPopups&) = delete;
  NotificationPopups& operator=(const NotificationPopups&) = delete;

  void show(ActivityNotification notice);
  void dismissCalls(const std::vector<std::string>& callKeys);
  void clear();
  // Places the cards again (the monitors or their work areas changed).
  void layout();

  const NotificationStack& stack() const { return stack_; }

  struct Card;

 private:
  friend struct PopupClick;
  void clicked(Card& card, int x, int y);
  PopupRect workArea() const;

  GtkWindow* const main_;
  std::function<void()> restoreMain_;
  NotificationStack stack_;
  std::vector<std::unique_ptr<Card>> windows_;
  gulong monitorsHandler_ = 0;
};

}  // namespace mervik::shell
