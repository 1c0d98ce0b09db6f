#pragma once
// Draws one activity popup with cairo: the dark rounded card, its badge or application icon,
// the texts (the system sans font, single lines ending in an ellipsis where they do not fit),
// the call buttons and the footer of the lowest card.

#include <cairo.h>

#include "shell/gtk/notification_stack.hpp"

namespace mervik::shell {

enum class PressedButton { None, Accept, Decline };

struct CardLook {
  int width = 0;
  int height = 0;
  int dpi = 96;
  // The footer's count; 0 on cards without a footer.
  int total = 0;
  PressedButton pressed = PressedButton::None;
};

void paintCard(cairo_t* cr, const ActivityNotification& notice, const CardLook& look);

// The card's outline (rounded corners) as a path on `cr`, for its window shape as well.
void cardOutline(cairo_t* cr, double width, double height, int dpi);

}  // namespace mervik::shell
