/* Saves the X display's root window as a PNG (the memory benchmark's record of what the window
 * showed at each point; Xvfb has no other screenshot tool here).
 *
 *   screenshot FILE.png
 */
#include <gtk/gtk.h>
#include <stdio.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s FILE.png\n", argv[0]);
    return 2;
  }
  if (!gtk_init_check(&argc, &argv)) {
    fprintf(stderr, "screenshot: no display\n");
    return 1;
  }
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* image = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
  GError* error = NULL;
  if (image == NULL || !gdk_pixbuf_save(image, argv[1], "png", &error, NULL)) {
    fprintf(stderr, "screenshot: %s\n", error != NULL ? error->message : "cannot read the screen");
    return 1;
  }
  g_object_unref(image);
  return 0;
}
