// Writes the painted application icon as PNG files for the desktop's icon theme, so the menu
// shows the same picture as the window: app_icon_png FOLDER SIZE... writes FOLDER/SIZE.png.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "shell/gtk/app_icon.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s FOLDER SIZE...\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  for (int i = 2; i < argc; ++i) {
    char* end = nullptr;
    const long size = std::strtol(argv[i], &end, 10);
    if (*argv[i] == '\0' || *end != '\0' || size < 16 || size > 1024) {
      std::fprintf(stderr, "app_icon_png: not an icon size: %s\n", argv[i]);
      return 2;
    }
    GdkPixbuf* icon = mervik::shell::paintAppIcon(static_cast<int>(size));
    GError* error = nullptr;
    const std::string path = folder + "/" + argv[i] + ".png";
    const bool saved = icon && gdk_pixbuf_save(icon, path.c_str(), "png", &error, nullptr);
    if (icon) g_object_unref(icon);
    if (!saved) {
      std::fprintf(stderr, "app_icon_png: %s: %s\n", path.c_str(), error ? error->message : "no picture");
      if (error) g_error_free(error);
      return 1;
    }
  }
  return 0;
}
