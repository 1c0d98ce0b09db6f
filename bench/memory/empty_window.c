/* The reference for the memory benchmark: a WebKitGTK window with the web view settings of the
 * client's desktop window (persistent website data folders, media, autoplay, no GPU when
 * MERVIK_DISABLE_GPU is set), showing about:blank and nothing else. SIGTERM or closing it ends it.
 *
 *   empty_window DATA_FOLDER CACHE_FOLDER
 */
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

/* Builds one GTK window around a WebKit view and then idles in the GTK main loop until told to
   stop. Both ways out, a signal through this callback and a window close through on_delete, only
   end the loop, so main does the teardown in one place once gtk_main returns. GLib runs this
   callback from the loop rather than inside the signal handler, which is why calling GTK here is
   allowed. */
static gboolean on_stop(gpointer data) {
  (void)data;
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

/* TRUE stops GTK's default handling, which would destroy the window here and leave main's later
   gtk_widget_destroy with a dead pointer. */
static gboolean on_delete(GtkWidget* widget, GdkEvent* event, gpointer data) {
  (void)widget;
  (void)event;
  (void)data;
  gtk_main_quit();
  return TRUE;
}

int main(int argc, char** argv) {
  /* Counted before gtk_init removes GTK's own options from argv, so an extra --display=:1 ends in
     the usage message. */
  if (argc != 3) {
    fprintf(stderr, "usage: %s DATA_FOLDER CACHE_FOLDER\n", argv[0]);
    return 2;
  }
  gtk_init(&argc, &argv);

  WebKitWebsiteDataManager* manager =
      webkit_website_data_manager_new("base-data-directory", argv[1], "base-cache-directory", argv[2], NULL);
  /* The client's memory pressure settings: a 128 MiB limit looked at every 10 s, never killed. */
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(pressure, 128);
  webkit_memory_pressure_settings_set_poll_interval(pressure, 10);
  webkit_memory_pressure_settings_set_kill_threshold(pressure, 0);
  /* Both properties can only be set at construction. The context keeps its own copy of the
     settings and its own reference to the manager, so main releases its own right after. */
  WebKitWebContext* context = WEBKIT_WEB_CONTEXT(
      g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager, "memory-pressure-settings", pressure, NULL));
  webkit_memory_pressure_settings_free(pressure);
  g_object_unref(manager);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_enable_media(settings, TRUE);
  webkit_settings_set_enable_media_stream(settings, TRUE);
  webkit_settings_set_enable_mediasource(settings, TRUE);
  webkit_settings_set_enable_media_capabilities(settings, TRUE);
  webkit_settings_set_enable_webaudio(settings, TRUE);
  webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  /* Unset and empty both keep the GPU on; any other value, even "0", turns it off. */
  const char* no_gpu = getenv("MERVIK_DISABLE_GPU");
  if (no_gpu != NULL && no_gpu[0] != '\0') {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_webgl(settings, FALSE);
  }

  WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, NULL);
  /* The new view's reference is floating; gtk_container_add takes it over, so main never unrefs
     the view. */
  WebKitWebView* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings",
                                                     settings, "website-policies", policies, NULL));
  g_object_unref(policies);
  g_object_unref(context);
  g_object_unref(settings);
  /* The .0 matters: 18 / 255.0 is about 0.07, while integer division would give 0. */
  const GdkRGBA background = {18 / 255.0, 20 / 255.0, 24 / 255.0, 1.0};
  webkit_web_view_set_background_color(view, &background);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "empty WebKitGTK window");
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 790);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), NULL);
  g_unix_signal_add(SIGTERM, on_stop, NULL);
  g_unix_signal_add(SIGINT, on_stop, NULL);

  webkit_web_view_load_uri(view, "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  gtk_widget_destroy(window);
  return 0;
}
