/*
 * Decides which notices are shown and which wait, and computes the geometry of the cards, without
 * touching any window. A new notice replaces one with the same chat key, takes a place among the
 * shown cards, or joins the waiting line; calls are placed ahead of messages in both lists.
 * Dismissing a card refills the free place from the front of the line. The layout and hit-test
 * functions share the same lengths, so a change to one must be matched in the others.
 */
#include "shell/gtk/notification_stack.hpp"

#include <algorithm>

namespace mervik::shell {

namespace {

// Only ASCII blanks count, and no byte of a multi-byte UTF-8 character equals one, so the text can
// be handled byte by byte.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// An empty key matches nothing, so notices without a call key survive any dismissal of calls.
bool listed(const std::vector<std::string>& keys, const std::string& key) {
  return !key.empty() && std::find(keys.begin(), keys.end(), key) != keys.end();
}

}  // namespace

// Joins each run of blanks into one space and trims both ends: " a \n b " gives "a b". The space
// is written only when another character follows, so a trailing run vanishes.
std::string cleanNotificationText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool gap = false;
  for (char c : text) {
    if (c == '\0') continue;
    if (isSpace(c)) {
      gap = !out.empty();
      continue;
    }
    if (gap) out += ' ';
    gap = false;
    out += c;
  }
  return out;
}

std::string footerText(int total) {
  std::string text = "Скрыть все";
  if (total > 1) text += " · " + std::to_string(total);
  return text;
}

std::string cardWindowTitle(const ActivityNotification& n) { return "Mervik · " + n.title + " · " + n.body; }

std::optional<std::size_t> NotificationStack::indexOf(std::uint64_t id) const {
  for (std::size_t i = 0; i < cards_.size(); ++i) {
    if (cards_[i].id == id) return i;
  }
  return std::nullopt;
}

// A call goes below the calls already shown and above the first message: with call, message,
// message it gets 1, while a message gets 3.
std::size_t NotificationStack::positionFor(bool call) const {
  if (!call) return cards_.size();
  const auto firstMessage = std::find_if(cards_.begin(), cards_.end(), [](const ShownCard& c) { return !c.notice.isCall(); });
  return static_cast<std::size_t>(firstMessage - cards_.begin());
}

void NotificationStack::queue(ActivityNotification notice) {
  auto at = pending_.end();
  if (notice.isCall()) {
    at = std::find_if(pending_.begin(), pending_.end(), [](const ActivityNotification& n) { return !n.isCall(); });
  }
  pending_.insert(at, std::move(notice));
}

// A notice coming back from the waiting line gets a new id here, and therefore a new window.
void NotificationStack::insertCard(std::size_t at, ActivityNotification notice) {
  cards_.insert(cards_.begin() + static_cast<std::ptrdiff_t>(at),
                ShownCard{.id = nextId_++, .notice = std::move(notice), .revision = nextRevision_++});
}

void NotificationStack::show(ActivityNotification notice) {
  notice.title = cleanNotificationText(notice.title);
  notice.body = cleanNotificationText(notice.body);
  if (!notice.chatKey.empty()) {
    for (auto& card : cards_) {
      if (card.notice.chatKey == notice.chatKey) {
        card.notice = std::move(notice);
        // The id stays, so the card keeps its window; the new revision makes layout() repaint it.
        card.revision = nextRevision_++;
        return;
      }
    }
    for (auto& waiting : pending_) {
      if (waiting.chatKey == notice.chatKey) {
        waiting = std::move(notice);
        return;
      }
    }
  }
  const std::size_t at = positionFor(notice.isCall());
  if (cards_.size() >= kMaxShownCards) {
    // The notice would land below a full stack, so it waits. A call gets here only when every
    // shown card is a call.
    if (at >= kMaxShownCards) {
      queue(std::move(notice));
      return;
    }
    // The newcomer goes above the last shown card, which waits first in line.
    pending_.insert(pending_.begin(), std::move(cards_.back().notice));
    cards_.pop_back();
  }
  insertCard(at, std::move(notice));
}

void NotificationStack::bringInQueued() {
  while (cards_.size() < kMaxShownCards && !pending_.empty()) {
    ActivityNotification next = std::move(pending_.front());
    pending_.erase(pending_.begin());
    insertCard(positionFor(next.isCall()), std::move(next));
  }
}

void NotificationStack::dismiss(std::size_t index) {
  if (index >= cards_.size()) return;
  cards_.erase(cards_.begin() + static_cast<std::ptrdiff_t>(index));
  bringInQueued();
}

// An id that is already gone is ignored.
void NotificationStack::dismissId(std::uint64_t id) {
  if (auto index = indexOf(id)) dismiss(*index);
}

void NotificationStack::dismissCalls(const std::vector<std::string>& callKeys) {
  // The waiting line is filtered first, so the refill below cannot bring up a call that was just
  // dismissed.
  std::erase_if(pending_, [&](const ActivityNotification& n) { return listed(callKeys, n.callKey); });
  std::erase_if(cards_, [&](const ShownCard& c) { return listed(callKeys, c.notice.callKey); });
  bringInQueued();
}

void NotificationStack::clear() {
  pending_.clear();
  cards_.clear();
}

// Unscaled, a message takes 106, or 140 with the footer; a call takes 138, or 172.
int cardHeight(bool call, bool footer, int dpi) {
  return scaleLength((call ? 138 : 106) + (footer ? 34 : 0), dpi);
}

// The footer's area begins 4 units above where a card without one would end.
int footerLine(bool call, int dpi) { return scaleLength(call ? 134 : 102, dpi); }

// Works upwards from the bottom edge. In a 1920x1080 area at the origin, unscaled, a call above a
// message gives the message y = 1080 - 12 - 140 = 928 and the call y = 928 - 12 - 138 = 778, both
// at x = 1552.
std::vector<PopupRect> layoutCards(const std::vector<bool>& isCall, PopupRect workArea, int dpi) {
  std::vector<PopupRect> rects(isCall.size());
  const int margin = scaleLength(12, dpi);
  // Narrow areas shrink the card, down to 0 rather than a negative width.
  const int width = std::max(0, std::min(workArea.width - 2 * margin, scaleLength(356, dpi)));
  int y = workArea.y + workArea.height;
  for (std::size_t i = isCall.size(); i-- > 0;) {
    const int height = cardHeight(isCall[i], i + 1 == isCall.size(), dpi);
    y -= margin + height;
    rects[i] = PopupRect{workArea.x + workArea.width - margin - width, y, width, height};
  }
  return rects;
}

// At width 356, unscaled, this spans x 16 to 174 and declineButtonRect() 182 to 340, leaving a gap
// of 8.
PopupRect acceptButtonRect(int width, int dpi) {
  const int left = scaleLength(16, dpi), top = scaleLength(86, dpi);
  return {left, top, width / 2 - scaleLength(4, dpi) - left, scaleLength(122, dpi) - top};
}

PopupRect declineButtonRect(int width, int dpi) {
  const int left = width / 2 + scaleLength(4, dpi), top = scaleLength(86, dpi);
  return {left, top, width - scaleLength(16, dpi) - left, scaleLength(122, dpi) - top};
}

// What is left after the buttons and footer is body, except the top right corner, 36 wide and 34
// high, which closes.
CardHit hitCard(bool call, bool footer, int width, int x, int y, int dpi) {
  if (call && acceptButtonRect(width, dpi).contains(x, y)) return CardHit::Accept;
  if (call && declineButtonRect(width, dpi).contains(x, y)) return CardHit::Decline;
  if (footer && y >= footerLine(call, dpi)) return CardHit::Footer;
  if (x < width - scaleLength(36, dpi) || y >= scaleLength(34, dpi)) return CardHit::Body;
  return CardHit::Close;
}

}  // namespace mervik::shell
