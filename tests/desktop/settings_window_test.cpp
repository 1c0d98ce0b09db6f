// The settings dialog in the WebKitGTK window: opened from the gear by the keyboard, the rest
// of the page inert while it is open (WebKit must honour the attribute), Tab kept inside, Escape
// closing it with the focus back on the gear; the tabs as WebKit shows them, with the voice and
// devices tabs offering only what this engine can do, and a change saved.

#include <gtest/gtest.h>

#include <string>

#include "desktop/desktop_session.hpp"
#include "desktop/page_window.hpp"

namespace mervik {
namespace {

using namespace std::chrono_literals;

std::string focusIs(const std::string& selector) {
  return "document.activeElement && document.activeElement.matches(" + test::jsString(selector) + ")";
}

std::string focusDescription(test::PageWindow& window) {
  return window
      .eval("const e = document.activeElement; return e ? e.tagName + '#' + e.id + '.' + e.className : 'none';")
      .value;
}

bool openTab(test::PageWindow& window, const std::string& tab) {
  if (!window.eval("document.querySelector('#tab-" + tab + "')?.click(); return 1;").ok) return false;
  return window.waitFor("document.querySelector('#tab-" + tab + "[aria-selected=true]')", 20s);
}

TEST(SettingsWindow, TheDialogHoldsTheFocusAndEscapeHandsItBackToTheGear) {
  MERVIK_REQUIRE_DESKTOP();
  test::PageWindow window;
  ASSERT_TRUE(window.error.empty()) << window.error;
  const auto me = window.createAccount("settings-keys@mervik.local", "Дина");
  window.run([&] {
    ASSERT_TRUE(window.signInByEmail(me)) << "the window did not sign in";
    ASSERT_TRUE(window.eval("document.querySelector('#open-settings').focus(); return 1;").ok);
    ASSERT_TRUE(window.keys({"Return"}));
    ASSERT_TRUE(window.waitFor("document.querySelector('.dialog[role=dialog]')", 30s)) << "Enter on the gear opened nothing";
    // The rest of the page is inert, and WebKit keeps the focus out of it.
    const auto inert = window.eval(R"js(
const dialog = document.querySelector('.dialog[role=dialog]');
const gear = document.querySelector('#open-settings');
if (!('inert' in HTMLElement.prototype)) return 'no inert in this engine';
const marked = [...document.querySelectorAll('[inert]')];
if (!marked.some((e) => e.contains(gear))) return 'the gear is not under an inert element';
if (marked.some((e) => e.contains(dialog))) return 'the dialog itself is inert';
gear.focus();
return document.activeElement === gear ? 'the inert gear took the focus' : 'ok';)js");
    EXPECT_EQ(inert.value, "ok");
    ASSERT_TRUE(window.eval("document.querySelector('.dialog[role=dialog] button, .dialog[role=dialog] [tabindex]')?.focus(); return 1;").ok);
    std::string trail = focusDescription(window);
    for (int i = 0; i < 25; ++i) {
      const char* key = i % 5 == 4 ? "shift+Tab" : "Tab";
      ASSERT_TRUE(window.keys({key}));
      trail += std::string(" ") + key + "> ";
      const bool inside = window.waitFor(focusIs(".dialog[role=dialog] *"), 3s);
      trail += focusDescription(window);
      ASSERT_TRUE(inside) << key << " " << i << " left the dialog: " << trail;
    }
    ASSERT_TRUE(window.keys({"Escape"}));
    EXPECT_TRUE(window.waitFor("!document.querySelector('.dialog[role=dialog]')", 20s)) << "Escape did not close the dialog";
    EXPECT_TRUE(window.waitFor(focusIs("#open-settings"), 20s)) << focusDescription(window);
    EXPECT_TRUE(window.waitFor("document.querySelectorAll('[inert]').length === 0", 20s)) << "the page stayed inert";
  });
}

TEST(SettingsWindow, TheTabsOfferWhatWebKitCanDoAndAChangeIsSaved) {
  MERVIK_REQUIRE_DESKTOP();
  test::PageWindow window;
  ASSERT_TRUE(window.error.empty()) << window.error;
  const auto me = window.createAccount("settings-tabs@mervik.local", "Ева");
  window.run([&] {
    ASSERT_TRUE(window.signInByEmail(me)) << "the window did not sign in";
    ASSERT_TRUE(window.eval("document.querySelector('#open-settings').click(); return 1;").ok);
    ASSERT_TRUE(window.waitFor("document.querySelector('#prefs')", 30s));

    // Files and the application tab show their headings and controls.
    for (const auto& [tab, heading] : {std::pair{"files", "Файлы"}, std::pair{"app", "Приложение"}}) {
      ASSERT_TRUE(openTab(window, tab)) << tab;
      EXPECT_TRUE(window.waitFor("[...document.querySelectorAll('#prefs h2, #prefs h3')].some((h) => h.textContent === " +
                                     test::jsString(heading) + ")",
                                 5s))
          << tab;
      EXPECT_TRUE(window.waitFor("document.querySelector('#prefs [role=tabpanel] input, #prefs [role=tabpanel] button, "
                                 "#prefs [role=tabpanel] select')",
                                 5s))
          << tab << " shows no control";
    }

    // The output device: chosen only where the engine can route audio to one.
    ASSERT_TRUE(openTab(window, "devices"));
    ASSERT_TRUE(window.waitFor("document.querySelector('#pref-output')", 20s));
    const auto output = window.eval(R"js(
const sink = typeof AudioContext !== 'undefined' && typeof AudioContext.prototype.setSinkId === 'function';
const select = document.querySelector('#pref-output');
return (sink ? 'sink ' : 'no sink ') + (select.disabled ? 'disabled' : 'enabled');)js");
    ::testing::Test::RecordProperty("output", output.value);
    EXPECT_TRUE(output.value == "sink enabled" || output.value == "no sink disabled") << output.value;

    // The microphone check: shown only where the engine can capture; the test desktop has a
    // capture source, so the check reaches its meter.
    ASSERT_TRUE(openTab(window, "voice"));
    const auto capture = window.eval(R"js(
const can = typeof navigator.mediaDevices?.getUserMedia === 'function' && typeof AudioWorkletNode !== 'undefined';
return (can ? 'capture ' : 'no capture ') + (document.querySelector('#mic-check-toggle') ? 'shown' : 'hidden');)js");
    ::testing::Test::RecordProperty("capture", capture.value);
    EXPECT_TRUE(capture.value == "capture shown" || capture.value == "no capture hidden") << capture.value;
    if (capture.value == "capture shown") {
      ASSERT_TRUE(window.eval("document.querySelector('#mic-check-toggle').click(); return 1;").ok);
      EXPECT_TRUE(window.waitFor("document.querySelector('#mic-meter-db') && document.querySelector('#mic-meter-db').textContent "
                                 "!== 'Запуск…' && !document.querySelector('#mic-check-error')?.textContent",
                                 20s))
          << "the microphone check did not start: " << window.describe();
      ASSERT_TRUE(window.eval("const b = document.querySelector('#mic-check-toggle');"
                              " if (b && b.textContent.includes('Остановить')) b.click(); return 1;").ok);
    }

    // A change on the devices tab is saved and still there when the dialog opens again.
    ASSERT_TRUE(openTab(window, "devices"));
    ASSERT_TRUE(window.eval("const v = document.querySelector('#pref-volume'); v.value = '37';"
                            " v.dispatchEvent(new Event('input', {bubbles: true})); return 1;").ok);
    ASSERT_TRUE(window.waitFor("document.querySelector('#prefs-changed')", 20s)) << "the change was not noticed";
    ASSERT_TRUE(window.eval("document.querySelector('#prefs-save').click(); return 1;").ok);
    ASSERT_TRUE(window.waitFor("!document.querySelector('#prefs')", 15s)) << "the dialog did not save and close";
    ASSERT_TRUE(window.eval("document.querySelector('#open-settings').click(); return 1;").ok);
    ASSERT_TRUE(window.waitFor("document.querySelector('#prefs')", 30s));
    ASSERT_TRUE(openTab(window, "devices"));
    EXPECT_TRUE(window.waitFor("document.querySelector('#pref-volume')?.value === '37'", 20s))
        << window.eval("return document.querySelector('#pref-volume')?.value;").value;
  });
}

}  // namespace
}  // namespace mervik
