// The popups' rules without a display: cleaned texts, the footer, one popup per chat, calls
// above messages, at most three shown with the rest queued, dismissing by call key, the
// corner layout at several DPIs and what a click at a point does.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/gtk/notification_stack.hpp"

namespace mervik::shell {
namespace {

ActivityNotification message(std::string chat, std::string body = "текст") {
  ActivityNotification n;
  n.title = "Анна";
  n.body = std::move(body);
  n.chatKey = std::move(chat);
  return n;
}

ActivityNotification call(std::string key) {
  ActivityNotification n;
  n.title = "Входящий звонок";
  n.body = "Борис";
  n.callKey = std::move(key);
  return n;
}

// The keys of the shown cards, top first, then "|" and the queued ones.
std::string order(const NotificationStack& s) {
  std::string out;
  for (const auto& c : s.cards()) out += (c.notice.isCall() ? c.notice.callKey : c.notice.chatKey) + " ";
  out += "|";
  for (const auto& n : s.pending()) out += " " + (n.isCall() ? n.callKey : n.chatKey);
  return out;
}

TEST(NotificationText, IsCleanedOfNulAndRunsOfWhiteSpace) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"  \t\n ", ""},
      {"привет", "привет"},
      {"  два\n\nслова  ", "два слова"},
      {std::string("a\0b", 3), "ab"},
      {std::string("a \0 b", 5), "a b"},
      {"x\t\r\v\fy", "x y"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanNotificationText(c.in), c.out) << c.in;
}

TEST(NotificationText, FooterCountsOnlyWhenMoreThanOne) {
  EXPECT_EQ(footerText(1), "Скрыть все");
  EXPECT_EQ(footerText(2), "Скрыть все · 2");
  EXPECT_EQ(footerText(11), "Скрыть все · 11");
  ActivityNotification n = message("c", "тело");
  EXPECT_EQ(cardWindowTitle(n), "Mervik · Анна · тело");
}

TEST(NotificationStack, ShowsThreeQueuesTheRestAndBringsThemInOnDismiss) {
  NotificationStack s;
  for (const char* chat : {"a", "b", "c", "d", "e"}) s.show(message(chat));
  EXPECT_EQ(order(s), "a b c | d e");
  EXPECT_EQ(s.total(), 5);
  s.dismiss(0);
  EXPECT_EQ(order(s), "b c d | e");
  s.dismiss(7);  // no such card
  EXPECT_EQ(order(s), "b c d | e");
  s.clear();
  EXPECT_EQ(order(s), "|");
  EXPECT_EQ(s.total(), 0);
}

TEST(NotificationStack, OneChatHasOnePopupAlsoWhileQueued) {
  NotificationStack s;
  for (const char* chat : {"a", "b", "c", "d"}) s.show(message(chat));
  const auto idOfA = s.cards()[0].id;
  const auto revisionOfA = s.cards()[0].revision;
  s.show(message("a", "  новое\nслово "));
  s.show(message("d", "и тут"));
  EXPECT_EQ(order(s), "a b c | d");
  EXPECT_EQ(s.cards()[0].id, idOfA);
  EXPECT_NE(s.cards()[0].revision, revisionOfA);
  EXPECT_EQ(s.cards()[0].notice.body, "новое слово");
  EXPECT_EQ(s.pending()[0].body, "и тут");
  // Messages without a chat are never merged.
  NotificationStack loose;
  loose.show(message(""));
  loose.show(message(""));
  EXPECT_EQ(loose.cards().size(), 2u);
}

TEST(NotificationStack, CallsGoAboveMessagesAndPushTheThirdCardToTheQueue) {
  NotificationStack s;
  for (const char* chat : {"a", "b", "c"}) s.show(message(chat));
  s.show(call("k1"));
  EXPECT_EQ(order(s), "k1 a b | c");
  s.show(call("k2"));
  EXPECT_EQ(order(s), "k1 k2 a | b c");
  s.show(call("k3"));
  EXPECT_EQ(order(s), "k1 k2 k3 | a b c");
  // Three calls shown: a fourth waits before the queued messages, after earlier queued calls.
  s.show(call("k4"));
  s.show(call("k5"));
  s.show(message("m"));
  EXPECT_EQ(order(s), "k1 k2 k3 | k4 k5 a b c m");
  s.dismissCalls({"k2", "k4", "unknown"});
  EXPECT_EQ(order(s), "k1 k3 k5 | a b c m");
  s.dismissCalls({"k1", "k3", "k5"});
  EXPECT_EQ(order(s), "a b c | m");
  // A message key that happens to equal a call key is not a call.
  s.dismissCalls({"a", ""});
  EXPECT_EQ(order(s), "a b c | m");
}

TEST(NotificationLayout, StacksUpFromTheBottomRightCornerOfTheWorkArea) {
  const PopupRect area{100, 50, 1280, 1000};
  const struct {
    std::vector<bool> calls;
    int dpi;
    std::vector<PopupRect> rects;
  } cases[] = {
      {{false}, 96, {{1012, 1050 - 12 - 140, 356, 140}}},
      {{true, false, false},
       96,
       {{1012, 1050 - 12 - 140 - 12 - 106 - 12 - 138, 356, 138},
        {1012, 1050 - 12 - 140 - 12 - 106, 356, 106},
        {1012, 1050 - 12 - 140, 356, 140}}},
      {{false, true}, 96, {{1012, 1050 - 12 - 172 - 12 - 106, 356, 106}, {1012, 1050 - 12 - 172, 356, 172}}},
      // 144 DPI: 12 -> 18, 356 -> 534, 106 + 34 -> 210.
      {{false}, 144, {{100 + 1280 - 18 - 534, 1050 - 18 - 210, 534, 210}}},
      // 120 DPI rounds to nearest: 12 -> 15, 356 -> 445, 138 + 34 -> 215.
      {{true}, 120, {{100 + 1280 - 15 - 445, 1050 - 15 - 215, 445, 215}}},
  };
  for (const auto& c : cases) EXPECT_EQ(layoutCards(c.calls, area, c.dpi), c.rects) << c.dpi;
  // A narrow work area narrows the cards to keep both margins.
  auto narrow = layoutCards({false}, PopupRect{0, 0, 300, 600}, 96);
  EXPECT_EQ(narrow[0], (PopupRect{12, 600 - 12 - 140, 276, 140}));
}

TEST(NotificationLayout, ClicksHitButtonsFooterCloseBoxOrBody) {
  EXPECT_EQ(acceptButtonRect(356, 96), (PopupRect{16, 86, 178 - 4 - 16, 36}));
  EXPECT_EQ(declineButtonRect(356, 96), (PopupRect{182, 86, 356 - 16 - 182, 36}));
  const struct {
    bool call, footer;
    int x, y;
    CardHit hit;
  } cases[] = {
      {true, false, 20, 90, CardHit::Accept},
      {true, false, 173, 121, CardHit::Accept},
      {true, false, 174, 100, CardHit::Body},  // the gap between the buttons
      {true, false, 182, 86, CardHit::Decline},
      {true, false, 339, 121, CardHit::Decline},
      {true, false, 340, 100, CardHit::Body},
      {true, false, 200, 122, CardHit::Body},
      {true, true, 100, 134, CardHit::Footer},
      {true, true, 100, 133, CardHit::Body},
      {true, false, 100, 134, CardHit::Body},  // no footer on this card
      {false, true, 100, 102, CardHit::Footer},
      {false, true, 100, 101, CardHit::Body},
      {false, false, 330, 10, CardHit::Close},
      {false, false, 320, 10, CardHit::Close},
      {false, false, 319, 10, CardHit::Body},
      {false, false, 330, 33, CardHit::Close},
      {false, false, 330, 34, CardHit::Body},
      {true, true, 330, 5, CardHit::Close},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hitCard(c.call, c.footer, 356, c.x, c.y, 96), c.hit) << c.call << c.footer << " " << c.x << "," << c.y;
  }
}

}  // namespace
}  // namespace mervik::shell
