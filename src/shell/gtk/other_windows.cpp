#include "shell/gtk/other_windows.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>

#include <optional>
#include <string>
#include <vector>

namespace mervik::shell {

namespace {

// The window's _NET_WM_PID; nothing when it has none.
std::optional<long> windowPid(Display* dpy, ::Window window, Atom pidAtom) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy, window, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) !=
      Success) {
    return std::nullopt;
  }
  std::optional<long> pid;
  if (data && type == XA_CARDINAL && format == 32 && count == 1) pid = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
  if (data) XFree(data);
  return pid;
}

std::optional<std::string> windowInstance(Display* dpy, ::Window window) {
  XClassHint hint{};
  if (!XGetClassHint(dpy, window, &hint)) return std::nullopt;
  std::optional<std::string> instance;
  // The class name is read up to 64 characters, as long as any of ours is.
  if (hint.res_name) instance = std::string(hint.res_name).substr(0, 64);
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return instance;
}

// The window manager's client list when it keeps one, else the root's children (without a
// window manager those are the top-level windows), each with its direct children (where a
// reparenting manager put the client inside its frame).
std::vector<::Window> topLevelWindows(Display* dpy) {
  std::vector<::Window> out;
  const ::Window root = DefaultRootWindow(dpy);
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  const Atom clientList = XInternAtom(dpy, "_NET_CLIENT_LIST", False);
  if (XGetWindowProperty(dpy, root, clientList, 0, 4096, False, XA_WINDOW, &type, &format, &count, &after, &data) ==
          Success &&
      data && type == XA_WINDOW && format == 32 && count > 0) {
    const auto* windows = reinterpret_cast<unsigned long*>(data);
    out.assign(windows, windows + count);
    XFree(data);
    return out;
  }
  if (data) XFree(data);
  ::Window rootReturn = 0;
  ::Window parent = 0;
  ::Window* children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(dpy, root, &rootReturn, &parent, &children, &n)) return out;
  for (unsigned int i = 0; i < n; ++i) {
    out.push_back(children[i]);
    ::Window* inner = nullptr;
    unsigned int m = 0;
    if (XQueryTree(dpy, children[i], &rootReturn, &parent, &inner, &m)) {
      out.insert(out.end(), inner, inner + m);
      if (inner) XFree(inner);
    }
  }
  if (children) XFree(children);
  return out;
}

}  // namespace

bool otherAccountWindowRuns(GdkDisplay* display, std::string_view classPrefix, long ownPid) {
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* dpy = GDK_DISPLAY_XDISPLAY(display);
  const Atom pidAtom = XInternAtom(dpy, "_NET_WM_PID", False);
  // Windows may vanish while they are read: their errors mean only "not that one".
  gdk_x11_display_error_trap_push(display);
  bool found = false;
  for (::Window window : topLevelWindows(dpy)) {
    const auto pid = windowPid(dpy, window, pidAtom);
    if (!pid || *pid == ownPid) continue;
    const auto instance = windowInstance(dpy, window);
    if (instance && *instance == std::string(classPrefix) + std::to_string(*pid)) {
      found = true;
      break;
    }
  }
  gdk_x11_display_error_trap_pop_ignored(display);
  return found;
}

}  // namespace mervik::shell
