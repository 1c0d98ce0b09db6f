// Polls and the emoji picker in the WebKitGTK window, with real clicks and typing: an emoji put
// into the draft at the caret, a poll made in the editor and voted on from its card.

#include <gtest/gtest.h>

#include <string>

#include "desktop/desktop_session.hpp"
#include "desktop/page_window.hpp"

namespace mervik {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

// A real click in the middle of what `selector` matches.
::testing::AssertionResult clickOn(test::PageWindow& window, const std::string& selector, int index = 0) {
  // The lookup and the click fail with different messages, so a failure tells a missing element
  // from a failed xdotool. `index` counts the matches from 0.
  auto at = window.centreOf(selector, index);
  if (!at) return ::testing::AssertionFailure() << "nothing matches " << selector << ": " << window.describe();
  if (!window.click(at->first, at->second)) return ::testing::AssertionFailure() << "xdotool failed on " << selector;
  return ::testing::AssertionSuccess();
}

// Streamed after failed waits: gtest evaluates the message only on failure, so it shows the draft
// as it stood when the wait gave up.
std::string draftValue(test::PageWindow& window) {
  return window.eval("return document.querySelector('#draft').value;").value;
}

// gtest builds a new fixture for each test, so each has its own window and account. openChannel
// comes first, since enterChannel signs in with the account it stores.
class PollsEmojiWindow : public ::testing::Test {
 protected:
  void openChannel(const std::string& name, const std::string& email) {
    const auto me = window.createAccount(email, "Полина");
    // The channel is made through the service and not the page, so the tests click only through
    // what they are about.
    auto made = window.service().post(
        "/control/commands",
        json::object{{"account", me.email},
                     {"command", json::object{{"type", "create"}, {"name", name}, {"targets", json::array{}}, {"browse", false}}}});
    ASSERT_EQ(made.status, 200) << made.body;
    account = me;
  }
  bool enterChannel(const std::string& name) {
    if (!window.signInByEmail(account)) return false;
    // An expression without `return`, since waitFor tests it as it stands, while eval takes a
    // function body. Until the channel is listed, find gives undefined and the wait goes on.
    const std::string channel = "[...document.querySelectorAll('#rooms li.channel .channel-name')].find((e) => e.textContent === " +
                                test::jsString(name) + ")";
    if (!window.waitFor(channel)) return false;
    if (!window.eval(channel + ".click(); return 1;").ok) return false;
    // A disabled draft takes no typing, so the channel counts as entered only once the field is
    // enabled.
    return window.waitFor("document.querySelector('#draft:not([disabled])')");
  }

  test::PageWindow window;
  test::PageWindow::Account account;
};

TEST_F(PollsEmojiWindow, AnEmojiGoesIntoTheDraftAtTheCaret) {
  MERVIK_REQUIRE_DESKTOP();
  ASSERT_TRUE(window.error.empty()) << window.error;
  openChannel("Смайлы", "picker-window@mervik.local");
  window.run([&] {
    ASSERT_TRUE(enterChannel("Смайлы"));
    ASSERT_TRUE(clickOn(window, "#draft"));
    ASSERT_TRUE(window.type("до после"));
    // The whole text must be in before the caret moves: a key arriving late would be typed at the
    // new caret.
    ASSERT_TRUE(window.waitFor("document.querySelector('#draft').value === 'до после'", 20s)) << draftValue(window);
    // Offset 2 is right after "до" and before the space, which is why the draft must end up as
    // "до🔥 после" and not with the emoji at its end.
    ASSERT_TRUE(window.eval("document.querySelector('#draft').setSelectionRange(2, 2); return 1;").ok);
    ASSERT_TRUE(clickOn(window, "#emoji-button"));
    ASSERT_TRUE(window.waitFor("document.querySelector('#emoji-picker .emoji-cell[title=\"Огонь\"]')", 30s))
        << "the picker did not open";
    // The picker stands above the composer, inside the window.
    const auto placed = window.eval(R"js(
const box = document.querySelector('#emoji-picker').getBoundingClientRect();
const composer = document.querySelector('#composer').getBoundingClientRect();
return box.top >= 0 && box.bottom <= composer.top + 1 && box.right <= innerWidth + 1 ? 'ok' :
  JSON.stringify({box, composer, w: innerWidth});)js");
    // On failure the script returns the measured boxes instead of "ok", so the message shows where
    // the picker stood. The extra pixel allows for fractional layout.
    EXPECT_EQ(placed.value, "ok");
    ASSERT_TRUE(clickOn(window, "#emoji-picker .emoji-cell[title=\"Огонь\"]"));
    EXPECT_TRUE(window.waitFor("document.querySelector('#draft').value === 'до🔥 после'", 20s)) << draftValue(window);
    // Choosing an emoji is not expected to close the picker; Escape has to do that.
    ASSERT_TRUE(window.keys({"Escape"}));
    EXPECT_TRUE(window.waitFor("!document.querySelector('#emoji-picker')", 20s)) << "Escape left the picker open";
  });
}

TEST_F(PollsEmojiWindow, APollIsMadeInTheEditorAndVotedOnFromItsCard) {
  MERVIK_REQUIRE_DESKTOP();
  ASSERT_TRUE(window.error.empty()) << window.error;
  openChannel("Опросы", "polls-window@mervik.local");
  window.run([&] {
    ASSERT_TRUE(enterChannel("Опросы"));
    ASSERT_TRUE(clickOn(window, "#attach-button"));
    ASSERT_TRUE(window.waitFor("document.querySelector('#attach-poll')", 20s));
    ASSERT_TRUE(clickOn(window, "#attach-poll"));
    ASSERT_TRUE(window.waitFor("document.querySelector('#poll-editor .poll-option-input')", 20s)) << "no poll editor";
    ASSERT_TRUE(clickOn(window, "#poll-question"));
    ASSERT_TRUE(window.type("Во сколько?"));
    ASSERT_TRUE(clickOn(window, "#poll-editor .poll-option-input"));
    ASSERT_TRUE(window.type("В шесть"));
    // Index 1 is the second option's field.
    ASSERT_TRUE(clickOn(window, "#poll-editor .poll-option-input", 1));
    ASSERT_TRUE(window.type("В семь"));
    // The keys reach the page after xdotool returns: wait for what they typed.
    const std::string typed =
        "JSON.stringify([document.querySelector('#poll-question').value, "
        "...[...document.querySelectorAll('#poll-editor .poll-option-input')].map((e) => e.value)].slice(0, 3))";
    // JSON.stringify puts no spaces between items, so the expected text has none either. The slice
    // keeps the question and the first two options, so further option fields do not matter.
    ASSERT_TRUE(window.waitFor(typed + " === " + test::jsString(R"(["Во сколько?","В шесть","В семь"])"), 30s))
        << window.eval("return " + typed + ";").value;
    ASSERT_TRUE(clickOn(window, "#poll-send"));
    ASSERT_TRUE(window.waitFor("!document.querySelector('#poll-editor')", 30s)) << window.describe();
    // `?.` makes this undefined until the card is in the history, so the wait covers both the
    // card's arrival and its count of zero.
    ASSERT_TRUE(window.waitFor("document.querySelector('#history .poll-card .poll-total')?.textContent === '0 голосов'", 15s))
        << window.describe();
    ASSERT_TRUE(clickOn(window, "#history .poll-card .poll-option"));
    EXPECT_TRUE(window.waitFor("document.querySelector('#history .poll-card .poll-total')?.textContent === '1 голос'", 15s))
        << window.describe();
    EXPECT_TRUE(window.waitFor("document.querySelector('#history .poll-card .poll-option').getAttribute('aria-pressed') === 'true'", 20s));
  });
  // The card alone shows only the page's view. The account's commands, read from the service, show
  // that the vote was sent there.
  auto commands = window.service().get("/control/commands?account=" + account.email).body;
  EXPECT_NE(commands.find("\"votePoll\""), std::string::npos) << commands;
}

}  // namespace
}  // namespace mervik
