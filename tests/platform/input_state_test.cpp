#include "platform/linux/input_state.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include "platform/linux/child_process.hpp"

namespace mervik {
namespace {

using namespace std::chrono_literals;

std::vector<unsigned long> keysyms(std::initializer_list<unsigned long> list) { return list; }

// The expected values are the X protocol's keysym numbers (X11/keysymdef.h).
TEST(InputStateTest, VirtualKeysMapToTheirKeysyms) {
  const struct {
    int vk;
    std::vector<unsigned long> keysyms;
  } cases[] = {
      {'A', keysyms({0x61})},            {'M', keysyms({0x6d})},
      {'Z', keysyms({0x7a})},            {'0', keysyms({0x30})},
      {'9', keysyms({0x39})},            {vk::kF1, keysyms({0xffbe})},
      {vk::kF1 + 11, keysyms({0xffc9})}, {vk::kF24, keysyms({0xffd5})},
      {vk::kNumpad0, keysyms({0xffb0})}, {vk::kNumpad0 + 9, keysyms({0xffb9})},
      {vk::kShift, keysyms({0xffe1, 0xffe2})},
      {vk::kControl, keysyms({0xffe3, 0xffe4})},
      {vk::kMenu, keysyms({0xffe9, 0xffea, 0xfe03})},
      {vk::kLShift, keysyms({0xffe1})},  {vk::kRShift, keysyms({0xffe2})},
      {vk::kLControl, keysyms({0xffe3})}, {vk::kRControl, keysyms({0xffe4})},
      {vk::kLMenu, keysyms({0xffe9})},   {vk::kRMenu, keysyms({0xffea, 0xfe03})},
      {vk::kSpace, keysyms({0x20})},     {vk::kReturn, keysyms({0xff0d, 0xff8d})},
      {vk::kTab, keysyms({0xff09})},     {vk::kEscape, keysyms({0xff1b})},
      {vk::kLeft, keysyms({0xff51})},    {vk::kUp, keysyms({0xff52})},
      {vk::kRight, keysyms({0xff53})},   {vk::kDown, keysyms({0xff54})},
      {vk::kInsert, keysyms({0xff63})},  {vk::kDelete, keysyms({0xffff})},
      {vk::kHome, keysyms({0xff50})},    {vk::kEnd, keysyms({0xff57})},
      {vk::kPrior, keysyms({0xff55})},   {vk::kNext, keysyms({0xff56})},
      {0x08, keysyms({0xff08})},         {0x0C, keysyms({0xff0b, 0xff9d})},
      {vk::kLWin, keysyms({0xffeb})},    {vk::kRWin, keysyms({0xffec})},
      {0x5D, keysyms({0xff67})},         {0x6A, keysyms({0xffaa})},
      {0x6F, keysyms({0xffaf})},         {0x90, keysyms({0xff7f})},
      {0xAD, keysyms({0x1008ff12})},     {0xB7, keysyms({0x1008ff1d})},
      {0xBA, keysyms({0x3b})},           {0xC0, keysyms({0x60})},
      {0xDE, keysyms({0x27})},           {0xE2, keysyms({0x3c})},
      // Mouse buttons are read from the pointer, and codes without a key map to nothing.
      {vk::kLButton, {}},                {vk::kXButton1, {}},
      {0x00, {}},                        {0x07, {}},
      {'A' - 1, {}},                     {0x5E, {}},
      {0xB8, {}},                        {0xE5, {}},  // 0xE5: what an input method reports
      {vk::kF24 + 1, {}},                {0xFF, {}},
      {-1, {}},                          {0x10000, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(x11KeysymsForVirtualKey(c.vk), c.keysyms) << "virtual key 0x" << std::hex << c.vk;
  }
}

// Mixes letters, modifiers, mouse buttons and a code without a key, as these can take different
// paths to an answer. The cast on 'A' gives the braced list a single element type, which the loop
// needs.
void expectUnknown(InputState& input) {
  EXPECT_EQ(input.idleTime(), std::nullopt);
  for (int key : {int('A'), vk::kShift, vk::kF24, vk::kLButton, vk::kRButton, vk::kXButton2, 0x07}) {
    EXPECT_EQ(input.keyState(key), KeyState::Unknown) << key;
  }
}

TEST(InputStateTest, DisplayThatDoesNotExistAnswersUnknown) {
  auto start = std::chrono::steady_clock::now();
  auto input = linuxInputState({.display = ":987", .sessionBus = ""});
  expectUnknown(*input);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

TEST(InputStateTest, NoDisplayAnswersUnknown) {
  std::optional<std::string> saved;
  if (const char* display = std::getenv("DISPLAY")) saved = display;
  ::unsetenv("DISPLAY");
  auto input = linuxInputState({.sessionBus = ""});
  if (saved) ::setenv("DISPLAY", saved->c_str(), 1);
  expectUnknown(*input);
}

// Against a private X server: skipped where Xvfb (and, for the key presses, xdotool) is not
// installed.
class XServerTest : public ::testing::Test {
 protected:
  // A skip or fatal failure here keeps the test body from running, so the tests can count on a
  // live server and a filled display_.
  void SetUp() override {
    if (::access(kXvfb, X_OK) != 0) GTEST_SKIP() << kXvfb << " is not installed";
    ChildCommand command;
    command.program = kXvfb;
    // With -displayfd 1 the server chooses a free display number and prints it when ready, so
    // parallel runs do not collide. -noreset keeps its state when the last client disconnects.
    command.args = {"-displayfd", "1", "-noreset", "-nolisten", "tcp", "-screen", "0", "320x240x24"};
    auto server = launcher_->start(command);
    ASSERT_TRUE(server) << server.error().text();
    server_ = std::move(*server);
    // Also serves as the wait for start-up, limited to ten seconds.
    auto number = server_->readLine(Context::background(), 10s);
    ASSERT_TRUE(number) << number.error().text();
    display_ = ":" + *number;
  }

  // Runs xdotool on the private display; false when it is not installed.
  bool xdotool(std::vector<std::string> args) {
    if (::access(kXdotool, X_OK) != 0) return false;
    ChildCommand command;
    command.program = kXdotool;
    command.args = std::move(args);
    command.environment.emplace_back("DISPLAY", display_);
    auto tool = launcher_->start(command);
    EXPECT_TRUE(tool) << tool.error().text();
    // The check above has already recorded the failure, so the caller's skip cannot hide it.
    if (!tool) return false;
    // Waits for the tool to exit, so its key events have been sent before the caller asks for
    // states.
    auto status = (*tool)->wait(Context::background().withTimeout(10s));
    EXPECT_TRUE(status && status->success());
    return true;
  }

  static constexpr const char* kXvfb = "/usr/bin/Xvfb";
  static constexpr const char* kXdotool = "/usr/bin/xdotool";
  std::unique_ptr<ProcessLauncher> launcher_ = linuxProcessLauncher();
  std::unique_ptr<ChildProcess> server_;
  std::string display_;
};

TEST_F(XServerTest, ReadsIdleTimeKeysAndButtons) {
  auto input = linuxInputState({.display = display_, .sessionBus = "", .wayland = false});
  auto idle = input->idleTime();
  ASSERT_TRUE(idle.has_value());
  EXPECT_GE(idle->count(), 0);
  EXPECT_EQ(input->keyState('A'), KeyState::Up);
  EXPECT_EQ(input->keyState(vk::kLButton), KeyState::Up);
  EXPECT_EQ(input->keyState(0x07), KeyState::Unknown);

  if (!xdotool({"keydown", "a", "keydown", "Shift_R", "mousedown", "3"})) GTEST_SKIP() << "xdotool is not installed";
  EXPECT_EQ(input->keyState('A'), KeyState::Down);
  EXPECT_EQ(input->keyState('B'), KeyState::Up);
  // xdotool presses the left modifier along with a right one, so only "any Shift" is checked.
  EXPECT_EQ(input->keyState(vk::kRShift), KeyState::Down);
  EXPECT_EQ(input->keyState(vk::kShift), KeyState::Down);
  EXPECT_EQ(input->keyState(vk::kRControl), KeyState::Up);
  EXPECT_EQ(input->keyState(vk::kRButton), KeyState::Down);
  EXPECT_EQ(input->keyState(vk::kLButton), KeyState::Up);
  ASSERT_TRUE(xdotool({"keyup", "a", "keyup", "Shift_R", "mouseup", "3"}));
  auto justAfterInput = input->idleTime();
  EXPECT_EQ(input->keyState('A'), KeyState::Up);
  EXPECT_EQ(input->keyState(vk::kShift), KeyState::Up);
  EXPECT_EQ(input->keyState(vk::kRButton), KeyState::Up);

  // The idle time counts from the last input: it grows while nobody types (the server counts in
  // milliseconds, so it is asked again until it has moved on, within a generous bound).
  ASSERT_TRUE(justAfterInput);
  std::optional<std::chrono::milliseconds> later;
  const auto until = std::chrono::steady_clock::now() + 10s;
  do {
    std::this_thread::sleep_for(20ms);
    later = input->idleTime();
  } while (later && *later <= *justAfterInput && std::chrono::steady_clock::now() < until);
  ASSERT_TRUE(later);
  EXPECT_GT(*later, *justAfterInput) << "idle time grows while nobody types";
}

// The side buttons (X buttons 8 and 9) come from XInput 2, not the core pointer state.
TEST_F(XServerTest, ReadsTheMouseSideButtons) {
  auto input = linuxInputState({.display = display_, .sessionBus = "", .wayland = false});
  if (input->keyState(vk::kXButton1) == KeyState::Unknown) GTEST_SKIP() << "built without XInput 2";
  EXPECT_EQ(input->keyState(vk::kXButton1), KeyState::Up);
  EXPECT_EQ(input->keyState(vk::kXButton2), KeyState::Up);
  if (!xdotool({"mousedown", "9"})) GTEST_SKIP() << "xdotool is not installed";
  EXPECT_EQ(input->keyState(vk::kXButton1), KeyState::Up);
  EXPECT_EQ(input->keyState(vk::kXButton2), KeyState::Down);
  EXPECT_EQ(input->keyState(vk::kLButton), KeyState::Up);
  ASSERT_TRUE(xdotool({"mouseup", "9", "mousedown", "8"}));
  EXPECT_EQ(input->keyState(vk::kXButton1), KeyState::Down);
  EXPECT_EQ(input->keyState(vk::kXButton2), KeyState::Up);
  ASSERT_TRUE(xdotool({"mouseup", "8"}));
  EXPECT_EQ(input->keyState(vk::kXButton1), KeyState::Up);
}

TEST_F(XServerTest, LosingTheServerMakesAnswersUnknown) {
  auto input = linuxInputState({.display = display_, .sessionBus = "", .wayland = false});
  ASSERT_TRUE(input->idleTime().has_value());
  server_->kill();
  ASSERT_TRUE(server_->wait(Context::background().withTimeout(10s)));
  // The process survives the broken connection; every answer becomes unknown.
  expectUnknown(*input);
  expectUnknown(*input);
}

}  // namespace
}  // namespace mervik
