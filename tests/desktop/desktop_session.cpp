/*
 * Brings up one X server and one PulseAudio daemon per process and publishes them through the
 * environment. The first desktopSession() call runs start(), which makes the private folder, then
 * starts Xvfb, then PulseAudio. Each step reports failure by filling session.error instead of
 * throwing its own exception, and callers read the outcome from the shared session. The children
 * belong to a static object, so they last until static destruction at exit.
 */
#include "desktop/desktop_session.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "platform/linux/child_process.hpp"

namespace mervik::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kXvfb = "/usr/bin/Xvfb";
constexpr const char* kPulseAudio = "/usr/bin/pulseaudio";

struct Running {
  DesktopSession session;
  std::unique_ptr<ProcessLauncher> launcher = linuxProcessLauncher();
  std::unique_ptr<ChildProcess> xvfb;
  std::unique_ptr<ChildProcess> pulse;

  // The daemon goes before the folder because its socket and home lie inside it. The error_code
  // overload keeps a failed removal from throwing out of the destructor.
  ~Running() {
    pulse.reset();
    xvfb.reset();
    std::error_code ec;
    if (!session.root.empty()) fs::remove_all(session.root, ec);
  }

  void startXvfb() {
    // -displayfd writes the display number it picked to standard output once it listens.
    auto child = launcher->start(ChildCommand{
        kXvfb, {"-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp", "-noreset"}, {}});
    if (!child) {
      session.error = "cannot start Xvfb: " + child.error().text();
      return;
    }
    xvfb = std::move(*child);
    // The line arrives only once the server listens, so this read is also the readiness wait. A
    // reply of "7" becomes display ":7".
    auto number = xvfb->readLine(Context::background(), 15s);
    if (!number || number->empty()) {
      session.error = "Xvfb did not report a display: " + (number ? std::string("empty line") : number.error().text());
      return;
    }
    session.display = ":" + *number;
    ::setenv("DISPLAY", session.display.c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
  }

  void startPulse() {
    if (::access(kPulseAudio, X_OK) != 0) {
      session.error = "pulseaudio is not installed (the audio test needs its null sink)";
      return;
    }
    const fs::path folder = session.root / "pulse";
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all);
    const fs::path socket = folder / "native";
    // -n skips the default startup script, so just the modules named here load; the negative idle
    // time keeps the daemon alive between clients.
    auto child = launcher->start(ChildCommand{
        kPulseAudio,
        {"--daemonize=no", "--exit-idle-time=-1", "-n", "--use-pid-file=no", "--log-level=error",
         "--load=module-null-sink", "--load=module-null-source", "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket.string()},
        {{"HOME", folder.string()}, {"XDG_RUNTIME_DIR", folder.string()}, {"PULSE_RUNTIME_PATH", folder.string()},
         {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}}});
    if (!child) {
      session.error = "cannot start pulseaudio: " + child.error().text();
      return;
    }
    pulse = std::move(*child);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The socket's appearance marks readiness. An early exit of the daemon ends the wait at once
    // instead of using up the 10 s.
    while (!fs::exists(socket)) {
      if (pulse->exitStatus() || std::chrono::steady_clock::now() > deadline) {
        session.error = "pulseaudio did not open its socket " + socket.string();
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
    session.pulseServer = "unix:" + socket.string();
    ::setenv("PULSE_SERVER", session.pulseServer.c_str(), 1);
  }

  void start() {
    session.xvfbInstalled = ::access(kXvfb, X_OK) == 0;
    // Leaves error empty, which lets callers tell "not installed" from "failed to start".
    if (!session.xvfbInstalled) return;
    // A writable array, since mkdtemp replaces the X's in place.
    char pattern[] = "/tmp/mervik-desktop-XXXXXX";
    if (!::mkdtemp(pattern)) {
      session.error = "cannot make a folder for the desktop";
      return;
    }
    session.root = pattern;
    startXvfb();
    if (session.error.empty()) startPulse();
  }
};

}  // namespace

const DesktopSession& desktopSession() {
  static Running running;
  // Static initialisation runs this once, and concurrent first callers block until it finishes.
  static const bool started = [] {
    running.start();
    return true;
  }();
  (void)started;
  return running.session;
}

fs::path artifactFolder() {
  fs::path folder = MERVIK_ARTIFACT_DIR;
  std::error_code ec;
  fs::create_directories(folder, ec);
  return folder;
}

}  // namespace mervik::test
