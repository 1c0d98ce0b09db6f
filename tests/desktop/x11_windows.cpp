/*
 * Inspects, clicks and photographs windows as a separate client of the display named by the
 * caller. A listing describes the root window's children, and waiting repeats that listing until a
 * window matches. Each listing and each capture opens its own connection and closes it on return,
 * so no connection is kept between calls. Clicks go through a child process instead. The X error
 * handler is shared by the whole process and is replaced during a listing.
 */
#include "desktop/x11_windows.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <png.h>

#include <memory>
#include <thread>

#include "platform/linux/child_process.hpp"

namespace mervik::test {

namespace {

// unique_ptr skips its deleter for a null pointer, so a failed XOpenDisplay does not lead to
// XCloseDisplay.
struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayHandle = std::unique_ptr<Display, DisplayCloser>;

Result<DisplayHandle> openDisplay(const std::string& name) {
  DisplayHandle display(XOpenDisplay(name.c_str()));
  if (!display) return fail("cannot open the X display " + name);
  return display;
}

// A window that vanished between listing and asking makes a BadWindow error, which must not
// end the test process.
int ignoreErrors(Display*, XErrorEvent*) { return 0; }

XWindowInfo describe(Display* d, Window w) {
  XWindowInfo info;
  info.id = w;
  XWindowAttributes attributes{};
  // If the window has gone, the size stays 0 and `viewable` stays false, so a wait for viewable
  // windows passes over it.
  if (XGetWindowAttributes(d, w, &attributes)) {
    info.width = attributes.width;
    info.height = attributes.height;
    info.viewable = attributes.map_state == IsViewable;
  }
  // _NET_WM_NAME carries the title as UTF-8; WM_NAME may be in another encoding.
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* utf8 = nullptr;
  // The length 1024 counts 32-bit units, so up to 4096 bytes of title are read. With format 8,
  // `count` is a number of bytes.
  if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), 0, 1024, False,
                         XInternAtom(d, "UTF8_STRING", False), &type, &format, &count, &after, &utf8) == Success &&
      utf8 && format == 8) {
    info.title.assign(reinterpret_cast<const char*>(utf8), count);
  } else if (char* name = nullptr; XFetchName(d, w, &name) && name) {
    info.title = name;
    XFree(name);
  }
  // Freed after both branches, because Xlib may return data that was then refused for its format.
  if (utf8) XFree(utf8);
  XClassHint hint{};
  if (XGetClassHint(d, w, &hint)) {
    if (hint.res_name) info.instance = hint.res_name;
    if (hint.res_class) info.className = hint.res_class;
    XFree(hint.res_name);
    XFree(hint.res_class);
  }
  XSizeHints sizes{};
  long supplied = 0;
  // The flags tell which hints the application gave; without PMinSize the minimum stays 0.
  if (XGetWMNormalHints(d, w, &sizes, &supplied) && (sizes.flags & PMinSize)) {
    info.minWidth = sizes.min_width;
    info.minHeight = sizes.min_height;
  }
  return info;
}

}  // namespace

Result<std::vector<XWindowInfo>> topLevelWindows(const std::string& display) {
  auto d = openDisplay(display);
  if (!d) return fail(d.error());
  // Xlib's default handler ends the process on an error such as BadWindow.
  auto previous = XSetErrorHandler(ignoreErrors);
  Window root = DefaultRootWindow(d->get());
  Window parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  std::vector<XWindowInfo> out;
  if (XQueryTree(d->get(), root, &root, &parent, &children, &count)) {
    for (unsigned int i = 0; i < count; ++i) out.push_back(describe(d->get(), children[i]));
    XFree(children);
  }
  // Waits for the server to deal with what was sent, so late errors still meet the ignoring
  // handler before the previous one returns.
  XSync(d->get(), False);
  XSetErrorHandler(previous);
  return out;
}

std::optional<XWindowInfo> waitForWindow(const std::string& display, const std::function<bool(const XWindowInfo&)>& match,
                                         std::chrono::milliseconds timeout, bool viewable) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The body runs before the clock is checked, so a timeout of 0 still gives one look. A display
  // that cannot be opened counts as no match and is tried again.
  do {
    if (auto windows = topLevelWindows(display)) {
      for (const auto& w : *windows) {
        if ((!viewable || w.viewable) && match(w)) return w;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

bool clickWindow(const std::string& display, unsigned long window, int x, int y) {
  auto launcher = linuxProcessLauncher();
  auto child = launcher->start(ChildCommand{
      "/usr/bin/xdotool",
      {"mousemove", "--window", std::to_string(window), std::to_string(x), std::to_string(y), "click", "1"},
      {{"DISPLAY", display}}});
  if (!child) return false;
  // False covers a tool that did not start, one that took over ten seconds and one that ended with
  // a failure.
  auto status = (*child)->wait(Context::background().withTimeout(std::chrono::seconds(10)));
  return status && status->success();
}

Result<Screenshot> captureWindow(const std::string& display, unsigned long window, const std::filesystem::path& png) {
  auto d = openDisplay(display);
  if (!d) return fail(d.error());
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(d->get(), window, &attributes)) return fail("the window is gone");
  XImage* image = XGetImage(d->get(), window, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
  if (!image) return fail("cannot read the window's pixels");
  Screenshot shot;
  shot.width = attributes.width;
  shot.height = attributes.height;
  shot.pixels.reserve(static_cast<std::size_t>(shot.width) * shot.height);
  for (int y = 0; y < shot.height; ++y) {
    for (int x = 0; x < shot.width; ++x) {
      // With red in bits 16 to 23, green in 8 to 15 and blue in 0 to 7, the pixel 0x121418 gives
      // 18, 20, 24.
      const unsigned long p = XGetPixel(image, x, y);
      shot.pixels.push_back(Rgb{static_cast<std::uint8_t>((p & image->red_mask) >> 16),
                                static_cast<std::uint8_t>((p & image->green_mask) >> 8),
                                static_cast<std::uint8_t>(p & image->blue_mask)});
    }
  }
  XDestroyImage(image);

  png_image out{};
  out.version = PNG_IMAGE_VERSION;
  out.width = static_cast<png_uint_32>(shot.width);
  out.height = static_cast<png_uint_32>(shot.height);
  out.format = PNG_FORMAT_RGB;
  // Rgb is three single bytes, so the vector already has the layout of PNG's RGB rows, width * 3
  // bytes apart.
  if (!png_image_write_to_file(&out, png.c_str(), 0, shot.pixels.data(), shot.width * 3, nullptr)) {
    std::string why = out.message;
    png_image_free(&out);
    return fail("cannot write " + png.string() + ": " + why);
  }
  return shot;
}

}  // namespace mervik::test
