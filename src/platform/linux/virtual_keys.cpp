// Windows virtual-key codes (what the page's key events and the saved binding carry) mapped to
// the X keysyms of the same keys.

#include <algorithm>
#include <array>

#include "platform/linux/input_state.hpp"

#if __has_include(<X11/keysym.h>)
#include <X11/XF86keysym.h>
#include <X11/keysym.h>
#define MERVIK_HAVE_KEYSYMS 1
#endif

namespace mervik {

#ifdef MERVIK_HAVE_KEYSYMS
namespace {

struct KeyRow {
  int virtualKey;
  // Any of these held means the key is held; unused slots are 0 (NoSymbol).
  std::array<unsigned long, 3> keysyms;
};

// The keys outside the letter, digit, numpad-digit and function-key runs. Sorted by code.
constexpr KeyRow kKeys[] = {
    {0x08, {XK_BackSpace}},
    {vk::kTab, {XK_Tab}},
    // The numpad 5 without Num Lock is VK_CLEAR on Windows.
    {0x0C, {XK_Clear, XK_KP_Begin}},
    // Windows reports both Enter keys as VK_RETURN.
    {vk::kReturn, {XK_Return, XK_KP_Enter}},
    {vk::kShift, {XK_Shift_L, XK_Shift_R}},
    {vk::kControl, {XK_Control_L, XK_Control_R}},
    {vk::kMenu, {XK_Alt_L, XK_Alt_R, XK_ISO_Level3_Shift}},
    {0x13, {XK_Pause}},
    {0x14, {XK_Caps_Lock}},
    {vk::kEscape, {XK_Escape}},
    {vk::kSpace, {XK_space}},
    {vk::kPrior, {XK_Prior}},
    {vk::kNext, {XK_Next}},
    {vk::kEnd, {XK_End}},
    {vk::kHome, {XK_Home}},
    {vk::kLeft, {XK_Left}},
    {vk::kUp, {XK_Up}},
    {vk::kRight, {XK_Right}},
    {vk::kDown, {XK_Down}},
    {0x2C, {XK_Print}},
    {vk::kInsert, {XK_Insert}},
    {vk::kDelete, {XK_Delete}},
    {0x2F, {XK_Help}},
    {vk::kLWin, {XK_Super_L}},
    {vk::kRWin, {XK_Super_R}},
    {0x5D, {XK_Menu}},
    {0x6A, {XK_KP_Multiply}},
    {0x6B, {XK_KP_Add}},
    {0x6C, {XK_KP_Separator}},
    {0x6D, {XK_KP_Subtract}},
    {0x6E, {XK_KP_Decimal}},
    {0x6F, {XK_KP_Divide}},
    {0x90, {XK_Num_Lock}},
    {0x91, {XK_Scroll_Lock}},
    {vk::kLShift, {XK_Shift_L}},
    {vk::kRShift, {XK_Shift_R}},
    {vk::kLControl, {XK_Control_L}},
    {vk::kRControl, {XK_Control_R}},
    {vk::kLMenu, {XK_Alt_L}},
    // Many layouts put AltGr (ISO_Level3_Shift) on the right Alt key.
    {vk::kRMenu, {XK_Alt_R, XK_ISO_Level3_Shift}},
    // Browser and media keys: gaming mice and headsets often send these.
    {0xA6, {XF86XK_Back}},
    {0xA7, {XF86XK_Forward}},
    {0xA8, {XF86XK_Refresh}},
    {0xA9, {XF86XK_Stop}},
    {0xAA, {XF86XK_Search}},
    {0xAB, {XF86XK_Favorites}},
    {0xAC, {XF86XK_HomePage}},
    {0xAD, {XF86XK_AudioMute}},
    {0xAE, {XF86XK_AudioLowerVolume}},
    {0xAF, {XF86XK_AudioRaiseVolume}},
    {0xB0, {XF86XK_AudioNext}},
    {0xB1, {XF86XK_AudioPrev}},
    {0xB2, {XF86XK_AudioStop}},
    {0xB3, {XF86XK_AudioPlay}},
    {0xB4, {XF86XK_Mail}},
    {0xB5, {XF86XK_AudioMedia}},
    {0xB6, {XF86XK_MyComputer}},
    {0xB7, {XF86XK_Calculator}},
    // The punctuation keys by their US-layout position, as browsers number them.
    {0xBA, {XK_semicolon}},
    {0xBB, {XK_equal}},
    {0xBC, {XK_comma}},
    {0xBD, {XK_minus}},
    {0xBE, {XK_period}},
    {0xBF, {XK_slash}},
    {0xC0, {XK_grave}},
    {0xDB, {XK_bracketleft}},
    {0xDC, {XK_backslash}},
    {0xDD, {XK_bracketright}},
    {0xDE, {XK_apostrophe}},
    // The extra key of ISO keyboards, beside the left Shift.
    {0xE2, {XK_less}},
};

static_assert(std::ranges::is_sorted(kKeys, {}, &KeyRow::virtualKey));

}  // namespace
#endif

std::vector<unsigned long> x11KeysymsForVirtualKey(int key) {
#ifdef MERVIK_HAVE_KEYSYMS
  if (key >= 'A' && key <= 'Z') return {static_cast<unsigned long>(XK_a + (key - 'A'))};
  if (key >= '0' && key <= '9') return {static_cast<unsigned long>(XK_0 + (key - '0'))};
  if (key >= vk::kNumpad0 && key <= vk::kNumpad0 + 9) return {static_cast<unsigned long>(XK_KP_0 + (key - vk::kNumpad0))};
  if (key >= vk::kF1 && key <= vk::kF24) return {static_cast<unsigned long>(XK_F1 + (key - vk::kF1))};
  const auto* row = std::ranges::lower_bound(kKeys, key, {}, &KeyRow::virtualKey);
  if (row == std::end(kKeys) || row->virtualKey != key) return {};
  std::vector<unsigned long> keysyms;
  for (unsigned long keysym : row->keysyms) {
    if (keysym != 0) keysyms.push_back(keysym);
  }
  return keysyms;
#else
  (void)key;
  return {};
#endif
}

}  // namespace mervik
