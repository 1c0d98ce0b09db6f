/*
 * Paints the application icon with cairo. The public functions all go through paint(), which draws
 * the background and bars on a temporary surface, lays the badge over the lower right corner if
 * there is one, and copies the result into a new pixbuf.
 */
#include "shell/gtk/app_icon.hpp"

#include <cairo.h>
#include <gdk/gdk.h>

#include <cmath>

namespace mervik::shell {

namespace {

// The radius is cut to half the shorter side, so the corners cannot overlap. Cairo joins the four
// arcs with straight lines.
void roundedRectangle(cairo_t* cr, double x, double y, double w, double h, double r) {
  r = std::min(r, std::min(w, h) / 2);
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

void paintIcon(cairo_t* cr, double size) {
  cairo_set_source_rgb(cr, 0x1c / 255.0, 0x1f / 255.0, 0x26 / 255.0);
  roundedRectangle(cr, 0, 0, size, size, size * 0.22);
  cairo_fill(cr);
  // Bar heights as parts of the square, left to right.
  static constexpr double kHeights[] = {0.30, 0.62, 0.46, 0.22};
  const double barWidth = size * 0.12;
  const double gap = size * 0.07;
  // At size 100 the bars are 12 wide and the gaps 7, so the total is 69 and the first bar starts
  // at x = 15.5.
  const double total = 4 * barWidth + 3 * gap;
  double x = (size - total) / 2;
  cairo_set_source_rgb(cr, 0xf2 / 255.0, 0x8c / 255.0, 0x28 / 255.0);
  for (double height : kHeights) {
    const double h = size * height;
    roundedRectangle(cr, x, (size - h) / 2, barWidth, h, barWidth / 2);
    cairo_fill(cr);
    x += barWidth + gap;
  }
}

GdkPixbuf* paint(int size, GdkPixbuf* badge) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);
  paintIcon(cr, size);
  if (badge) {
    const int side = size / 2;
    const int badgeWidth = gdk_pixbuf_get_width(badge);
    const int badgeHeight = gdk_pixbuf_get_height(badge);
    cairo_save(cr);
    cairo_translate(cr, size - side, size - side);
    // On a 32 pixel icon a 64 by 64 badge is scaled by 16 / 64 = 0.25; one that is not square is
    // stretched to fill.
    cairo_scale(cr, double(side) / badgeWidth, double(side) / badgeHeight);
    gdk_cairo_set_source_pixbuf(cr, badge, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
    cairo_paint(cr);
    cairo_restore(cr);
  }
  cairo_destroy(cr);
  GdkPixbuf* out = gdk_pixbuf_get_from_surface(surface, 0, 0, size, size);
  cairo_surface_destroy(surface);
  return out;
}

}  // namespace

GdkPixbuf* paintAppIcon(int size) { return paint(size, nullptr); }

GdkPixbuf* paintBadgedIcon(int size, GdkPixbuf* badge) { return paint(size, badge); }

GList* windowIconList(GdkPixbuf* badge) {
  GList* list = nullptr;
  for (int size : kWindowIconSizes) {
    // A size that cannot be painted is left out of the list.
    if (GdkPixbuf* icon = paint(size, badge)) list = g_list_append(list, icon);
  }
  return list;
}

}  // namespace mervik::shell
