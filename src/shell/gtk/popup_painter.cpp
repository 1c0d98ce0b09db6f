#include "shell/gtk/popup_painter.hpp"

#include <gdk/gdk.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "shell/gtk/app_icon.hpp"

namespace mervik::shell {

namespace {

struct Colour {
  double r, g, b;
};

constexpr Colour hex(unsigned v) {
  return {((v >> 16) & 0xFF) / 255.0, ((v >> 8) & 0xFF) / 255.0, (v & 0xFF) / 255.0};
}

constexpr Colour kCard = hex(0x1B1C1D);
constexpr Colour kOutline = hex(0x41403E);
constexpr Colour kBadge = hex(0x213E33);
constexpr Colour kGreen = hex(0x85E9B8);
constexpr Colour kMuted = hex(0xB9B7B3);
constexpr Colour kBright = hex(0xF2EFE9);
constexpr Colour kOrange = hex(0xFF9460);
constexpr Colour kAccept = hex(0x24855F);
constexpr Colour kAcceptPressed = hex(0x12422F);
constexpr Colour kDecline = hex(0x9F3941);
constexpr Colour kDeclinePressed = hex(0x4F1C20);

void setColour(cairo_t* cr, Colour c) { cairo_set_source_rgb(cr, c.r, c.g, c.b); }

void roundedRect(cairo_t* cr, double x, double y, double w, double h, double corner) {
  const double r = std::min({corner / 2, w / 2, h / 2});
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

enum class Align { Left, Centre };

struct TextRow {
  std::string text;
  int left, top, right, bottom;  // top and bottom at 96 DPI
  int size;                      // pixels at 96 DPI
  int weight;
  Colour colour;
  Align align = Align::Left;
  bool wrap = false;
};

void drawText(cairo_t* cr, const TextRow& row, int dpi) {
  const int top = scaleLength(row.top, dpi), bottom = scaleLength(row.bottom, dpi);
  const int width = row.right - row.left, height = bottom - top;
  if (width <= 0 || height <= 0) return;
  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoFontDescription* font = pango_font_description_new();
  pango_font_description_set_family(font, "Sans");
  pango_font_description_set_absolute_size(font, scaleLength(row.size, dpi) * PANGO_SCALE);
  pango_font_description_set_weight(font, static_cast<PangoWeight>(row.weight));
  pango_layout_set_font_description(layout, font);
  pango_font_description_free(font);
  pango_layout_set_text(layout, row.text.c_str(), -1);
  pango_layout_set_width(layout, width * PANGO_SCALE);
  pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
  if (row.wrap) {
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    pango_layout_set_height(layout, height * PANGO_SCALE);
  } else {
    pango_layout_set_single_paragraph_mode(layout, TRUE);
  }
  pango_layout_set_alignment(layout, row.align == Align::Centre ? PANGO_ALIGN_CENTER : PANGO_ALIGN_LEFT);
  int inkWidth = 0, inkHeight = 0;
  pango_layout_get_pixel_size(layout, &inkWidth, &inkHeight);
  // A single line sits in the middle of its row; wrapped text starts at the top.
  const double y = row.wrap ? top : top + (height - inkHeight) / 2.0;
  cairo_save(cr);
  cairo_rectangle(cr, row.left, top, width, height);
  cairo_clip(cr);
  setColour(cr, row.colour);
  cairo_move_to(cr, row.left, y);
  pango_cairo_show_layout(cr, layout);
  cairo_restore(cr);
  g_object_unref(layout);
}

// A telephone handset in a `size` square at (x, y), rotated by `angle` (radians) about its
// centre: the stand-in for the icon font's phone glyphs.
void handset(cairo_t* cr, double x, double y, double size, double angle, Colour colour) {
  cairo_save(cr);
  cairo_translate(cr, x + size / 2, y + size / 2);
  cairo_rotate(cr, angle);
  cairo_scale(cr, size / 24.0, size / 24.0);
  // Two ear pieces joined by a curved grip, drawn in a 24-unit box centred on the origin.
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_width(cr, 4.2);
  cairo_move_to(cr, -7, 7);
  cairo_curve_to(cr, -11, 1, -6, -8, 2, -9);
  setColour(cr, colour);
  cairo_stroke(cr);
  cairo_set_line_width(cr, 5.5);
  cairo_move_to(cr, -8.5, 8.0);
  cairo_line_to(cr, -5.0, 5.0);
  cairo_move_to(cr, 2.5, -10.0);
  cairo_line_to(cr, 6.5, -8.0);
  cairo_stroke(cr);
  cairo_restore(cr);
}

void paintButton(cairo_t* cr, PopupRect r, bool accept, bool pressed, int dpi) {
  Colour fill = accept ? (pressed ? kAcceptPressed : kAccept) : (pressed ? kDeclinePressed : kDecline);
  setColour(cr, fill);
  roundedRect(cr, r.x, r.y, r.width, r.height, scaleLength(18, dpi));
  cairo_fill(cr);
  const double glyph = scaleLength(22, dpi);
  // Accept: the handset lifted; decline: laid down, turned to hang up.
  handset(cr, r.x + (r.width - glyph) / 2, r.y + (r.height - glyph) / 2, glyph, accept ? 0 : -M_PI * 3 / 4,
          Colour{1, 1, 1});
}

}  // namespace

void cardOutline(cairo_t* cr, double width, double height, int dpi) {
  roundedRect(cr, 0.5, 0.5, width - 1, height - 1, scaleLength(22, dpi));
}

void paintCard(cairo_t* cr, const ActivityNotification& notice, const CardLook& look) {
  const int w = look.width, dpi = look.dpi;
  const bool call = notice.isCall();
  cairo_save(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_rgba(cr, 0, 0, 0, 0);
  cairo_paint(cr);
  cairo_restore(cr);
  cardOutline(cr, w, look.height, dpi);
  setColour(cr, kCard);
  cairo_fill_preserve(cr);
  cairo_set_line_width(cr, 1);
  setColour(cr, kOutline);
  cairo_stroke(cr);

  drawText(cr, {"×", w - scaleLength(32, dpi), 4, w - scaleLength(4, dpi), 31, 20, 400, kMuted, Align::Centre}, dpi);
  const int right = w - scaleLength(16, dpi);
  if (call) {
    const int x0 = scaleLength(15, dpi), y0 = scaleLength(19, dpi), side = scaleLength(48, dpi);
    setColour(cr, kBadge);
    cairo_arc(cr, x0 + side / 2.0, y0 + side / 2.0, side / 2.0, 0, 2 * M_PI);
    cairo_fill(cr);
    const double glyph = scaleLength(25, dpi);
    handset(cr, x0 + (side - glyph) / 2, y0 + (side - glyph) / 2, glyph, 0, kGreen);
    const int left = scaleLength(76, dpi);
    drawText(cr, {"Mervik", left, 8, right, 25, 12, 600, kMuted}, dpi);
    drawText(cr, {notice.title, left, 29, right, 48, 14, 600, kGreen}, dpi);
    drawText(cr, {notice.body, left, 49, right, 78, 20, 600, kBright}, dpi);
    paintButton(cr, acceptButtonRect(w, dpi), true, look.pressed == PressedButton::Accept, dpi);
    paintButton(cr, declineButtonRect(w, dpi), false, look.pressed == PressedButton::Decline, dpi);
  } else {
    const int side = scaleLength(34, dpi), at = scaleLength(15, dpi);
    if (GdkPixbuf* icon = paintAppIcon(side)) {
      gdk_cairo_set_source_pixbuf(cr, icon, at, at);
      cairo_paint(cr);
      g_object_unref(icon);
    }
    const int left = scaleLength(61, dpi);
    drawText(cr, {"Mervik", left, 10, w - scaleLength(36, dpi), 31, 13, 600, kOrange}, dpi);
    drawText(cr, {notice.title, left, 33, right, 55, 16, 600, kBright}, dpi);
    drawText(cr, {notice.body, left, 58, right, 98, 15, 400, kMuted, Align::Left, true}, dpi);
  }
  if (look.total >= 1) {
    const int line = footerLine(call, dpi);
    setColour(cr, kOutline);
    cairo_rectangle(cr, scaleLength(12, dpi), line, w - 2 * scaleLength(12, dpi), 1);
    cairo_fill(cr);
    const int bottom = call ? 170 : 138;
    drawText(cr, {footerText(look.total), 0, call ? 134 : 102, w, bottom, 14, 600, kOrange, Align::Centre}, dpi);
  }
}

}  // namespace mervik::shell
