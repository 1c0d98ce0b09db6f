#pragma once
// Whether another account window of this service is open on the display: a top-level window
// of another process whose WM_CLASS instance is the service's class prefix followed by that
// process's own id (_NET_WM_PID). Only X11 lets a client see other clients' windows; elsewhere
// the answer is no.

#include <gdk/gdk.h>

#include <string_view>

namespace mervik::shell {

bool otherAccountWindowRuns(GdkDisplay* display, std::string_view classPrefix, long ownPid);

}  // namespace mervik::shell
