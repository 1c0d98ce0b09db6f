#include "shell/gtk/gtk_host.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/json/value.hpp>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/browser_shell.hpp"
#include "util/log.hpp"

namespace mervik::shell {

namespace json = boost::json;

// Reports the build setting only. GtkHostOptions::developerExtras itself starts as false, so a
// caller has to copy this answer into it.
bool developerExtrasByDefault() {
#ifdef MERVIK_WEBVIEW_DEVELOPER_EXTRAS
  return true;
#else
  return false;
#endif
}

namespace {

// "scheme://host[:port]" of an absolute URL, "" when it has none. A blob URL carries the
// origin that made it.
std::string originOf(std::string_view url) {
  if (url.starts_with("blob:")) url.remove_prefix(5);
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return "";
  const auto end = url.find_first_of("/?#", scheme + 3);
  return std::string(url.substr(0, end));
}

std::string pathOf(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return "";
  const auto start = url.find('/', scheme + 3);
  if (start == std::string_view::npos) return "/";
  const auto end = url.find_first_of("?#", start);
  return std::string(url.substr(start, end - start));
}

// Carries a callable into the GTK thread's main context.
void postToGtk(std::function<void()> fn) {
  // The callable lives on the heap until GLib's destroy callback deletes it. A caller that already
  // owns the default main context runs it at once, inside this call; while the loop runs on its
  // own thread, other threads only queue it there.
  auto* holder = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      holder, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Matches the whole lower-case name; anything else gives nullopt, which the resize call turns into
// an error for the page.
std::optional<GdkWindowEdge> edgeNamed(std::string_view name) {
  struct Edge {
    std::string_view name;
    GdkWindowEdge edge;
  };
  static constexpr Edge kEdges[] = {
      {"n", GDK_WINDOW_EDGE_NORTH},      {"s", GDK_WINDOW_EDGE_SOUTH},
      {"e", GDK_WINDOW_EDGE_EAST},       {"w", GDK_WINDOW_EDGE_WEST},
      {"ne", GDK_WINDOW_EDGE_NORTH_EAST}, {"nw", GDK_WINDOW_EDGE_NORTH_WEST},
      {"se", GDK_WINDOW_EDGE_SOUTH_EAST}, {"sw", GDK_WINDOW_EDGE_SOUTH_WEST},
  };
  for (const auto& e : kEdges) {
    if (e.name == name) return e.edge;
  }
  return std::nullopt;
}

}  // namespace

struct GtkHost::Impl : std::enable_shared_from_this<GtkHost::Impl> {
  Impl(BridgeServer& s, GtkHostOptions o) : server(s), options(std::move(o)) {}
  // Drops only this object's reference; an idle source queued by quit() holds its own, so the loop
  // can outlast Impl.
  ~Impl() { g_main_loop_unref(loop); }

  BridgeServer& server;
  const GtkHostOptions options;
  // The server's origin, known once run() starts (the server may start after create()).
  std::string origin;
  // Ends when the loop ends: worker calls that wait for the GTK thread give up.
  const Context life = Context::background().withCancel();

  // GTK thread only.
  GtkWidget* window = nullptr;
  // Owned by window once build() has added it there, and cleared together with window.
  WebKitWebView* view = nullptr;
  // Made once, before the window is shown, and kept until the end: quitting is safe from any
  // thread.
  GMainLoop* const loop = g_main_loop_new(nullptr, FALSE);
  // Set at the first page load that counts and never reset, so reloads do not repeat the start-up
  // callbacks.
  bool domReadySeen = false;
  bool ran = false;
  // Reloads after a lost web process, counted over the whole life of the host.
  int restarts = 0;

  // A plain text comparison: scheme, host and port must all be equal. A URL without "://" has the
  // origin "" and matches only while origin is empty too.
  bool sameOrigin(std::string_view url) const { return originOf(url) == origin; }

  // Runs `start` on the GTK thread and waits (on a worker) for the answer it hands to `done`.
  template <typename T>
  Result<T> await(std::function<void(Impl&, std::function<void(T)>)> start) {
    // The waiting thread would be the one that has to run the posted work, so this fails at once
    // instead of blocking forever.
    if (g_main_context_is_owner(g_main_context_default())) {
      return fail("a window call on the window's own thread would never be answered");
    }
    // Shared by the waiter and `done`: the waiter may give up when life ends, and a late answer
    // must still find this memory.
    struct State {
      std::mutex mu;
      std::condition_variable_any cv;
      std::optional<T> value;
    };
    auto state = std::make_shared<State>();
    // Stores the answer under the lock, so it cannot slip in between the waiter's check and its
    // sleep.
    auto done = [state](T value) {
      std::lock_guard lock(state->mu);
      state->value = std::move(value);
      state->cv.notify_all();
    };
    postToGtk([self = shared_from_this(), start = std::move(start), done]() mutable {
      // Returning without an answer does not strand the worker: window is nulled only after life
      // was cancelled, and the end of life wakes the wait below.
      if (self->life.done() || !self->window) return;
      start(*self, std::move(done));
    });
    std::unique_lock lock(state->mu);
    // False means life ended before an answer came; the caller then gets the context's own error.
    if (!life.wait(state->cv, lock, [&] { return state->value.has_value(); })) return fail(*life.err());
    return std::move(*state->value);
  }

  // Runs `fn` on the GTK thread while the window exists, without waiting.
  void post(std::function<void(Impl&)> fn) {
    // window is checked when the work runs, not when it is posted, because the host may be
    // destroyed in between.
    postToGtk([self = shared_from_this(), fn = std::move(fn)] {
      if (self->window) fn(*self);
    });
  }

  void showWindow() {
    // GTK 3 widgets start hidden, so the view inside has to be shown along with the window.
    gtk_widget_show_all(window);
    gtk_window_present(GTK_WINDOW(window));
  }

  void domReady(const std::string& uri) {
    if (domReadySeen || !sameOrigin(uri) || pathOf(uri) == "/launch") return;
    domReadySeen = true;
    if (options.desktop) options.desktop->attach(GTK_WINDOW(window));
    if (options.onDomReady) options.onDomReady();
    if (!options.startHidden) return;
    const bool inTray = options.startInTray     ? options.startInTray()
                        : options.desktop ? options.desktop->startInTray()
                                          : false;
    if (!inTray) {
      logLine("Could not start Mervik in the notification area");
      showWindow();
    }
  }

  // False when the address was not handed to a browser.
  bool openOutside(const std::string& url) {
    if (!isOpenableUrl(url)) {
      logf("Mervik: not opening an address that is not a web or mail link");
      return false;
    }
    if (options.openExternal) return options.openExternal(url);
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
      logf("Mervik: opening a link failed: %s", error ? error->message : "unknown error");
      if (error) g_error_free(error);
      return false;
    }
    return true;
  }

  // Any thread. A quit that comes just before the loop starts is repeated from inside it.
  void quit() {
    // Cancelled first, so workers blocked in await() are released even if the loop is not running
    // yet.
    life.cancel();
    g_main_loop_quit(loop);
    // g_main_loop_quit does nothing lasting to a loop that has not started, hence the second call
    // from an idle source. The source takes its own loop reference, because it may still be queued
    // when Impl is gone.
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer data) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(data));
          return G_SOURCE_REMOVE;
        },
        g_main_loop_ref(loop), [](gpointer data) { g_main_loop_unref(static_cast<GMainLoop*>(data)); });
  }

  // Returns as soon as the dialog is up; `done` is called later from the response handler. `name`
  // is used for saving only.
  void fileDialog(GtkFileChooserAction action, const std::string& title, const std::string& name,
                  std::function<void(Result<std::string>)> done) {
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(title.c_str(), GTK_WINDOW(window), action, nullptr, nullptr);
    if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
      gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
      gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), name.c_str());
    }
    // Belongs to the signal closure, whose destroy callback deletes it.
    auto* holder = new std::function<void(Result<std::string>)>(std::move(done));
    g_signal_connect_data(
        dialog, "response",
        G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
          auto& answer = *static_cast<std::function<void(Result<std::string>)>*>(data);
          std::string path;
          // Any other response, such as cancel, leaves path empty, which callers read as
          // "cancelled".
          if (response == GTK_RESPONSE_ACCEPT) {
            if (gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
              path = file;
              g_free(file);
            }
          }
          // Has to come before the unref: releasing the dialog also frees the closure, and
          // `answer` with it.
          answer(path);
          g_object_unref(d);
        }),
        holder, [](gpointer data, GClosure*) { delete static_cast<std::function<void(Result<std::string>)>*>(data); },
        GConnectFlags(0));
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  }

  // Without an edge the window is moved, with one it is resized. The request comes over the bridge
  // with no GDK event attached, so the pointer position is read here in root coordinates, button 1
  // is assumed and the time is GDK_CURRENT_TIME.
  void beginDrag(std::optional<GdkWindowEdge> edge) {
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return;
    gint x = 0;
    gint y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    if (edge) {
      gtk_window_begin_resize_drag(GTK_WINDOW(window), *edge, 1, x, y, GDK_CURRENT_TIME);
    } else {
      gtk_window_begin_move_drag(GTK_WINDOW(window), 1, x, y, GDK_CURRENT_TIME);
    }
  }

  Result<void> build();
};

namespace {

using Impl = GtkHost::Impl;

gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                        gpointer data) {
  auto& im = *static_cast<Impl*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const gchar* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string uri = raw ? raw : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && (im.sameOrigin(uri) || uri == "about:blank")) {
    return FALSE;
  }
  // Another origin, or a second window: never inside the app. What the user clicked goes to
  // the browser; the app's own pages have no use there (they need the session cookie), and
  // navigations nobody asked for (scripts, frames) are only dropped.
  webkit_policy_decision_ignore(decision);
  if (!im.sameOrigin(uri) && webkit_navigation_action_is_user_gesture(action)) (void)im.openOutside(uri);
  return TRUE;
}

gboolean onPermission(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data) {
  auto& im = *static_cast<Impl*>(data);
  const gchar* uri = webkit_web_view_get_uri(view);
  const bool ours = uri && im.sameOrigin(uri);
  // Stays false for request kinds not named below, so those are denied.
  bool allow = false;
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    // Camera and microphone are allowed for the app's own page, screen capture is not.
    allow = ours && !webkit_user_media_permission_is_for_display_device(media);
  } else if (WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request)) {
    allow = ours;
  }
  if (allow) webkit_permission_request_allow(request);
  else webkit_permission_request_deny(request);
  return TRUE;
}

// A finished load of the page stands for its DOM being ready. (A script message at
// DOMContentLoaded would be closer, but it makes a JavaScript context in this process, whose
// teardown trips the undefined-behaviour checker of sanitizer builds inside WebKit.)
void onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  const gchar* uri = webkit_web_view_get_uri(view);
  static_cast<Impl*>(data)->domReady(uri ? uri : "");
}

// Restart counts 0, 1 and 2 reload the page; the fourth loss leaves it. An end requested through
// the API fails the first test, so it neither reloads nor counts.
void onWebProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto& im = *static_cast<Impl*>(data);
  logf("Mervik: the page's web process ended (%s)",
       reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory limit" : "crash");
  // A crash loop would never end: a few reloads, then the window stays as it is.
  if (reason != WEBKIT_WEB_PROCESS_TERMINATED_BY_API && im.restarts++ < 3) webkit_web_view_reload(view);
}

gboolean onDelete(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<Impl*>(data)->quit();
  // TRUE stops GTK from destroying the window itself. run() still hides it after the loop, and
  // ~GtkHost destroys it.
  return TRUE;
}

gboolean onStopSignal(gpointer data) {
  static_cast<Impl*>(data)->quit();
  // The source stays installed because run() removes it by id after the loop; returning
  // G_SOURCE_REMOVE would make that id stale.
  return G_SOURCE_CONTINUE;
}

}  // namespace

// The web process's memory the pressure handler aims at (MiB), and how often it looks (s).
constexpr guint kWebProcessMemoryLimitMiB = 128;
constexpr double kMemoryPollSeconds = 10;

Result<void> Impl::build() {
  WebKitWebsiteDataManager* manager =
      options.folder.data.empty()
          ? webkit_website_data_manager_new_ephemeral()
          : webkit_website_data_manager_new("base-data-directory", options.folder.data.c_str(), "base-cache-directory",
                                            options.folder.cache.c_str(), nullptr);
  // Without a limit WebKit measures the web process against the machine's whole memory, so it
  // never releases what its caches and the JavaScript engine's compiled code keep, and the
  // window grew with every message received. From a third of this limit the web process
  // releases memory, from half more firmly; it is never killed for its size.
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(pressure, kWebProcessMemoryLimitMiB);
  webkit_memory_pressure_settings_set_poll_interval(pressure, kMemoryPollSeconds);
  webkit_memory_pressure_settings_set_kill_threshold(pressure, 0);
  WebKitWebContext* context = WEBKIT_WEB_CONTEXT(
      g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager, "memory-pressure-settings", pressure, nullptr));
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
  webkit_settings_set_enable_developer_extras(settings, options.developerExtras);
  if (!options.hardwareAcceleration) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_webgl(settings, FALSE);
  }

  // Message and call sounds start on their own, not after a click.
  WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings,
                                      "website-policies", policies, nullptr));
  g_object_unref(policies);
  g_object_unref(context);
  g_object_unref(settings);

  const GdkRGBA background{18 / 255.0, 20 / 255.0, 24 / 255.0, 1.0};
  webkit_web_view_set_background_color(view, &background);
  g_signal_connect(view, "load-changed", G_CALLBACK(onLoadChanged), this);
  g_signal_connect(view, "decide-policy", G_CALLBACK(onDecidePolicy), this);
  g_signal_connect(view, "permission-request", G_CALLBACK(onPermission), this);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), this);

  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_object_ref_sink(window);
  if (!options.identity.instance.empty()) {
    // The only GTK 3 call that names one window's WM_CLASS; the replacement sets it for the
    // whole program, and a later process must differ from the first.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_window_set_wmclass(GTK_WINDOW(window), options.identity.instance.c_str(), options.identity.className.c_str());
    G_GNUC_END_IGNORE_DEPRECATIONS
  }
  gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), options.width, options.height);
  GdkGeometry geometry{};
  geometry.min_width = options.minWidth;
  geometry.min_height = options.minHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, "window { background-color: rgb(18, 20, 24); }", -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "delete-event", G_CALLBACK(onDelete), this);
  return {};
}

GtkHost::GtkHost(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::shared_ptr<GtkHost>> GtkHost::create(BridgeServer& server, GtkHostOptions options) {
  // Unlike gtk_init, this returns false without a display instead of ending the process.
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display for the window");
  auto impl = std::make_shared<Impl>(server, std::move(options));
  if (auto built = impl->build(); !built) return fail(built.error());
  return std::shared_ptr<GtkHost>(new GtkHost(std::move(impl)));
}

GtkHost::~GtkHost() {
  auto& im = *impl_;
  // Waiting workers are released before the widgets go.
  im.life.cancel();
  if (im.window) {
    gtk_widget_destroy(im.window);
    g_object_unref(im.window);
    im.window = nullptr;
    im.view = nullptr;
  }
  // Let the view's teardown reach its web process before the next window (in tests) starts.
  for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
}

void GtkHost::run(const std::string& launchUrl) {
  auto& im = *impl_;
  if (im.ran) return;
  im.ran = true;
  if (im.life.done()) return;
  im.origin = im.server.origin();
  const guint interrupt = g_unix_signal_add(SIGINT, onStopSignal, &im);
  const guint terminate = g_unix_signal_add(SIGTERM, onStopSignal, &im);
  if (im.options.startHidden) gtk_widget_realize(im.window);
  else im.showWindow();
  webkit_web_view_load_uri(im.view, launchUrl.c_str());
  g_main_loop_run(im.loop);
  g_source_remove(interrupt);
  g_source_remove(terminate);
  if (im.options.desktop) im.options.desktop->detach();
  gtk_widget_hide(im.window);
}

void GtkHost::reload() {
  impl_->post([](Impl& im) { webkit_web_view_reload(im.view); });
}

void GtkHost::emit(std::string_view name, std::string args) { impl_->server.emit(name, args); }

Result<void> GtkHost::openURL(const std::string& url) {
  auto opened = impl_->await<bool>([url](Impl& im, auto done) { done(im.openOutside(url)); });
  if (!opened) return fail(opened.error());
  if (!*opened) return fail(std::string(kOpenURLFailed));
  return {};
}

Result<std::string> GtkHost::openFileDialog(const std::string& title) {
  // Two results are nested: the outer one fails when no answer came, the inner one is the dialog's
  // own answer.
  auto answer = impl_->await<Result<std::string>>([title](Impl& im, auto done) {
    im.fileDialog(GTK_FILE_CHOOSER_ACTION_OPEN, title, "", std::move(done));
  });
  if (!answer) return fail(answer.error());
  return std::move(*answer);
}

Result<std::string> GtkHost::saveFileDialog(const std::string& title, const std::string& suggestedName) {
  auto answer = impl_->await<Result<std::string>>([title, suggestedName](Impl& im, auto done) {
    im.fileDialog(GTK_FILE_CHOOSER_ACTION_SAVE, title, suggestedName, std::move(done));
  });
  if (!answer) return fail(answer.error());
  return std::move(*answer);
}

void GtkHost::quit() { impl_->quit(); }

void GtkHost::bindRuntime(BoundMethods& methods) {
  using Answer = Result<json::value>;
  std::weak_ptr<Impl> weak = impl_;
  // Runs `fn` on the GTK thread and answers its value.
  auto onWindow = [weak](std::function<json::value(Impl&)> fn) -> Answer {
    auto im = weak.lock();
    if (!im) return fail("the window is closed");
    auto value = im->await<json::value>([fn = std::move(fn)](Impl& self, auto done) { done(fn(self)); });
    if (!value) return fail(value.error());
    return std::move(*value);
  };
  methods.add(std::string(kRuntimeOpenURL), [onWindow](const json::array& args) -> Answer {
    auto url = bound::unpack<std::string>(args);
    if (!url) return fail(url.error());
    if (!isOpenableUrl(std::get<0>(*url))) return fail("not a web or mail link");
    // The answer waits for the system's, so the page can offer the address when it failed.
    auto opened = onWindow([u = std::get<0>(*url)](Impl& self) { return json::value(self.openOutside(u)); });
    if (!opened) return fail(opened.error());
    if (!opened->is_bool() || !opened->as_bool()) return fail(std::string(kOpenURLFailed));
    return json::value();
  });
  methods.add(std::string(kRuntimeClipboardSetText), [onWindow](const json::array& args) -> Answer {
    auto text = bound::unpack<std::string>(args);
    if (!text) return fail(text.error());
    auto set = onWindow([t = std::get<0>(*text)](Impl& im) {
      GtkClipboard* clipboard = gtk_widget_get_clipboard(im.window, GDK_SELECTION_CLIPBOARD);
      if (!clipboard) return json::value(false);
      gtk_clipboard_set_text(clipboard, t.data(), static_cast<gint>(t.size()));
      gtk_clipboard_store(clipboard);
      return json::value(true);
    });
    // The page turns false into its own message; a closed window is a failure to copy too.
    return set ? *set : json::value(false);
  });
  auto noArgs = [onWindow](std::function<json::value(Impl&)> fn) {
    return [onWindow, fn = std::move(fn)](const json::array& args) -> Answer {
      if (auto count = bound::expectCount(args, 0); !count) return fail(count.error());
      return onWindow(fn);
    };
  };
  methods.add(std::string(kRuntimeWindowMinimise), noArgs([](Impl& im) {
                gtk_window_iconify(GTK_WINDOW(im.window));
                return json::value();
              }));
  methods.add(std::string(kRuntimeWindowToggleMaximise), noArgs([](Impl& im) {
                if (gtk_window_is_maximized(GTK_WINDOW(im.window))) gtk_window_unmaximize(GTK_WINDOW(im.window));
                else gtk_window_maximize(GTK_WINDOW(im.window));
                return json::value();
              }));
  methods.add(std::string(kRuntimeWindowIsMaximised), noArgs([](Impl& im) {
                return json::value(static_cast<bool>(gtk_window_is_maximized(GTK_WINDOW(im.window))));
              }));
  methods.add(std::string(kRuntimeWindowStartMove), noArgs([](Impl& im) {
                im.beginDrag(std::nullopt);
                return json::value();
              }));
  methods.add(std::string(kRuntimeWindowStartResize), [onWindow](const json::array& args) -> Answer {
    auto name = bound::unpack<std::string>(args);
    if (!name) return fail(name.error());
    auto edge = edgeNamed(std::get<0>(*name));
    if (!edge) return fail("unknown window edge \"" + std::get<0>(*name) + "\"");
    return onWindow([edge](Impl& im) {
      im.beginDrag(edge);
      return json::value();
    });
  });
  methods.add(std::string(kRuntimeQuit), [weak](const json::array& args) -> Answer {
    if (auto count = bound::expectCount(args, 0); !count) return fail(count.error());
    if (auto im = weak.lock()) im->quit();
    return json::value();
  });
}

}  // namespace mervik::shell
