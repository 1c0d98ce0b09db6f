#pragma once
// The user's input as the desktop sees it: time since the last input and whether a key is held.

#include <chrono>
#include <optional>

namespace mervik {

enum class KeyState { Down, Up, Unknown };

// Windows virtual-key codes, the key numbers settings and the page use for keys.
namespace vk {
constexpr int kLButton = 0x01;
constexpr int kRButton = 0x02;
constexpr int kMButton = 0x04;
constexpr int kXButton1 = 0x05;
constexpr int kXButton2 = 0x06;
constexpr int kTab = 0x09;
constexpr int kReturn = 0x0D;
constexpr int kShift = 0x10;
constexpr int kControl = 0x11;
constexpr int kMenu = 0x12;  // Alt
constexpr int kEscape = 0x1B;
constexpr int kSpace = 0x20;
constexpr int kPrior = 0x21;  // Page Up
constexpr int kNext = 0x22;   // Page Down
constexpr int kEnd = 0x23;
constexpr int kHome = 0x24;
constexpr int kLeft = 0x25;
constexpr int kUp = 0x26;
constexpr int kRight = 0x27;
constexpr int kDown = 0x28;
constexpr int kInsert = 0x2D;
constexpr int kDelete = 0x2E;
constexpr int k0 = 0x30;  // '0'..'9' are 0x30..0x39
constexpr int kA = 0x41;  // 'A'..'Z' are 0x41..0x5A
constexpr int kLWin = 0x5B;
constexpr int kRWin = 0x5C;
constexpr int kNumpad0 = 0x60;  // numpad 0..9 are 0x60..0x69
constexpr int kF1 = 0x70;       // F1..F24 are 0x70..0x87
constexpr int kF24 = 0x87;
constexpr int kLShift = 0xA0;
constexpr int kRShift = 0xA1;
constexpr int kLControl = 0xA2;
constexpr int kRControl = 0xA3;
constexpr int kLMenu = 0xA4;
constexpr int kRMenu = 0xA5;
}  // namespace vk

// Thread-safe. Answers come from the desktop session; without one (no display, a display that
// does not answer, a missing extension) the answer is "unknown", never a wait or a crash.
class InputState {
 public:
  virtual ~InputState() = default;

  // Time since the user last pressed a key or moved the pointer; nullopt when unknown.
  virtual std::optional<std::chrono::milliseconds> idleTime() = 0;
  // Whether the key or mouse button with the virtual-key code `virtualKey` is held now;
  // Unknown for codes this desktop cannot report.
  virtual KeyState keyState(int virtualKey) = 0;
};

}  // namespace mervik
