#pragma once
// The application icon, painted rather than shipped: four rounded orange bars of different
// heights (a sound wave) on a dark rounded square. It is the window icon, the tray icon, and
// with the account's avatar in its corner, the badged window icon.

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <vector>

namespace mervik::shell {

// The sizes a window icon list carries (the window manager picks the one it needs).
inline constexpr int kWindowIconSizes[] = {16, 24, 32, 48, 64, 128, 256};

// A new `size` by `size` RGBA picture of the icon; the caller owns it.
GdkPixbuf* paintAppIcon(int size);

// The icon at `size` with `badge` scaled into its lower right quarter; the caller owns it.
GdkPixbuf* paintBadgedIcon(int size, GdkPixbuf* badge);

// One picture per kWindowIconSizes entry, with `badge` when it is not null. The caller frees
// the list with g_list_free_full(list, g_object_unref).
GList* windowIconList(GdkPixbuf* badge);

}  // namespace mervik::shell
