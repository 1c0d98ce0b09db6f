#pragma once
// The popups' rules without any window: which notifications are shown and which wait, where
// each card sits, what a click at a point means and the texts a card carries. The painted
// popups follow this model after every change.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop_integration.hpp"

namespace mervik::shell {

// At most this many cards are shown; the rest wait.
inline constexpr std::size_t kMaxShownCards = 3;

// Lengths are given for 96 DPI; a card at another DPI scales them, rounding to nearest.
constexpr int scaleLength(int n, int dpi) { return (n * dpi + 48) / 96; }

// Drops NUL characters and folds every run of white space into one space (none at the ends).
std::string cleanNotificationText(std::string_view text);

// The footer of the lowest card: "Скрыть все", with the count when more than one popup exists.
std::string footerText(int total);

// The accessible name of a card window.
std::string cardWindowTitle(const ActivityNotification& n);

struct PopupRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const PopupRect&) const = default;
  bool contains(int px, int py) const { return px >= x && px < x + width && py >= y && py < y + height; }
};

struct ShownCard {
  // Stays the same while the card is shown (also when its content is replaced in place).
  std::uint64_t id = 0;
  ActivityNotification notice;
  // Bumped whenever the content changes, so the window knows to repaint.
  std::uint64_t revision = 0;
};

class NotificationStack {
 public:
  // Shows or queues `notice` (its texts cleaned): one chat never has two popups, calls come
  // before messages, the third card's notice is pushed to the queue by a newer one placed
  // above it.
  void show(ActivityNotification notice);
  // Removes the card at `index`; the first queued notice takes its place.
  void dismiss(std::size_t index);
  // Removes the card with this id, if shown.
  void dismissId(std::uint64_t id);
  // Removes every card and queued notice of these calls.
  void dismissCalls(const std::vector<std::string>& callKeys);
  void clear();

  const std::vector<ShownCard>& cards() const { return cards_; }
  const std::vector<ActivityNotification>& pending() const { return pending_; }
  // How many popups exist, shown or waiting.
  int total() const { return static_cast<int>(cards_.size() + pending_.size()); }
  std::optional<std::size_t> indexOf(std::uint64_t id) const;

 private:
  std::size_t positionFor(bool call) const;
  void queue(ActivityNotification notice);
  void insertCard(std::size_t at, ActivityNotification notice);
  void bringInQueued();

  std::vector<ShownCard> cards_;
  std::vector<ActivityNotification> pending_;
  std::uint64_t nextId_ = 1;
  std::uint64_t nextRevision_ = 1;
};

// Where each card sits inside `workArea` (in the order of the cards, top first) at `dpi`: the
// bottom-right corner, margins between them, the last one taller by its footer.
std::vector<PopupRect> layoutCards(const std::vector<bool>& isCall, PopupRect workArea, int dpi);

// The card's height without and with its footer.
int cardHeight(bool call, bool footer, int dpi);
// The y of the footer line (and the top of the footer).
int footerLine(bool call, int dpi);

// The two call buttons inside a card of this width.
PopupRect acceptButtonRect(int width, int dpi);
PopupRect declineButtonRect(int width, int dpi);

enum class CardHit { Accept, Decline, Footer, Close, Body };

// What a click at (x, y) inside a card does. `footer`: the card shows the footer.
CardHit hitCard(bool call, bool footer, int width, int x, int y, int dpi);

}  // namespace mervik::shell
