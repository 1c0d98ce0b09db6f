// backend_memory: the resident memory of `mervik --serve-only` (the backend without a window)
// when idle, and over the seconds after one large bridge call from the page.
//
// The program runs as a child with private folders and a service address nothing listens on;
// this process plays the browser (launch exchange, cookie, bridge socket) so that none of the
// client's buffers count against the backend.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "machine.hpp"
#include "net/http_client.hpp"
#include "net/websocket_client.hpp"
#include "platform/linux/child_process.hpp"
#include "util/context.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using mervik::Context;

// With these defaults a run samples the idle state after 5 seconds, sends one 64 MiB call, then
// samples once a second for 10 seconds.
struct Options {
  std::string program = MERVIK_EXECUTABLE;
  std::size_t mib = 64;
  int calls = 1;
  int seconds = 10;
  int idleSeconds = 5;
};

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Gives the text after the flag's name, so "--mib=32" yields "32"; nullopt lets the chain
    // below try the next flag. An argument that matches no flag rejects the whole command line.
    auto value = [&](std::string_view name) -> std::optional<std::string> {
      if (!arg.starts_with(name)) return std::nullopt;
      return arg.substr(name.size());
    };
    if (auto v = value("--mervik=")) o.program = *v;
    else if (auto v = value("--mib=")) o.mib = std::stoul(*v);
    else if (auto v = value("--calls=")) o.calls = std::stoi(*v);
    else if (auto v = value("--seconds=")) o.seconds = std::stoi(*v);
    else if (auto v = value("--idle=")) o.idleSeconds = std::stoi(*v);
    else return std::nullopt;
  }
  if (o.mib == 0 || o.mib > 64 || o.calls < 1 || o.seconds < 0 || o.idleSeconds < 0) return std::nullopt;
  return o;
}

// A private folder tree, removed again at the end.
class Folders {
 public:
  Folders() {
    std::string pattern = (fs::temp_directory_path() / "mervik-bench-XXXXXX").string();
    // mkdtemp replaces the X's inside `pattern` itself, so the string holds the real path
    // afterwards.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    for (const char* sub : {"home", "config", "cache", "data", "runtime"}) fs::create_directory(root_ / sub);
    // Runtime directories are expected to be accessible to their owner alone, whatever the umask
    // left on the new folder.
    fs::permissions(root_ / "runtime", fs::perms::owner_all, fs::perm_options::replace);
  }
  ~Folders() {
    // The error_code overload reports failure without throwing, which a destructor must not do; a
    // tree that can't be removed is left behind.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  std::string operator/(const char* sub) const { return (root_ / sub).string(); }

 private:
  fs::path root_;
};

// Kilobytes of the named field of a /proc file ("VmRSS:", "Pss:", ...), or -1.
long procField(const std::string& file, std::string_view field) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    // strtol skips the blanks after the colon and stops at the unit: "VmRSS:   20480 kB" gives
    // 20480.
    if (line.starts_with(field)) return std::strtol(line.c_str() + field.size(), nullptr, 10);
  }
  return -1;
}

// Each figure comes from its own read of /proc, so the four are close in time but not one
// snapshot. A field that can't be read arrives as -1 and prints as -0.0.
void report(int pid, const std::string& label) {
  const std::string base = "/proc/" + std::to_string(pid);
  const long rss = procField(base + "/status", "VmRSS:");
  const long hwm = procField(base + "/status", "VmHWM:");
  const long anon = procField(base + "/status", "RssAnon:");
  const long pss = procField(base + "/smaps_rollup", "Pss:");
  std::printf("%-22s RSS %7.1f MiB  anon %7.1f MiB  PSS %7.1f MiB  peak RSS %7.1f MiB\n", label.c_str(),
              rss / 1024.0, anon / 1024.0, pss / 1024.0, hwm / 1024.0);
  // Shows each sample at once even when stdout is a pipe or a file, which stdio would buffer.
  std::fflush(stdout);
}

int run(const Options& o) {
  mervik::bench::printMachine();
  // Declared before the child so that it is destroyed after the child's handle, on the early
  // returns too.
  Folders folders;
  auto launcher = mervik::linuxProcessLauncher();
  auto child = launcher->start(mervik::ChildCommand{
      o.program,
      {"--serve-only"},
      {{"HOME", folders / "home"},
       {"XDG_CONFIG_HOME", folders / "config"},
       {"XDG_CACHE_HOME", folders / "cache"},
       {"XDG_DATA_HOME", folders / "data"},
       {"XDG_RUNTIME_DIR", folders / "runtime"},
       {"MERVIK_WEB_ORIGIN", "http://127.0.0.1:9"},
       {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"},
       {"DISPLAY", ""}}});
  if (!child) {
    std::fprintf(stderr, "cannot start %s: %s\n", o.program.c_str(), child.error().text().c_str());
    return 1;
  }
  auto& process = **child;
  // For errors once the child is running: kills it, waits up to 10 seconds for it to end, and
  // returns 1 so callers can write `return fail(...)`.
  auto fail = [&](const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    process.kill();
    (void)process.wait(Context::background().withTimeout(10s));
    return 1;
  };
  auto line = process.readLine(Context::background(), 30s);
  if (!line) return fail("no launch address: " + line.error().text());
  const auto at = line->find("/launch?token=");
  if (at == std::string::npos) return fail("unexpected first line: " + *line);
  const std::string origin = line->substr(0, at);

  mervik::HttpClientOptions httpOptions;
  httpOptions.proxy = mervik::ProxyMode::None;
  httpOptions.timeLimit = 10s;
  std::optional<mervik::HttpClient> http(std::in_place, httpOptions);
  mervik::HttpRequest launch;
  launch.url = *line;
  auto launched = http->send(Context::background(), launch);
  if (!launched || !launched->headers.get("Set-Cookie")) return fail("the launch exchange failed");
  std::string cookie(*launched->headers.get("Set-Cookie"));
  // Keeps the name=value pair and drops the attributes: "sid=1; HttpOnly" becomes "sid=1". Without
  // a semicolon, find returns npos and the whole text stays.
  cookie = cookie.substr(0, cookie.find(';'));
  http.reset();  // its connection would otherwise stay open in the child's listener

  mervik::WebSocketOptions wsOptions;
  wsOptions.headers = {{"Cookie", cookie}, {"Origin", origin}};
  wsOptions.readTimeout = 120s;
  wsOptions.maxMessageSize = 64 * 1024 * 1024;
  auto ws = mervik::WebSocketClient::connect(Context::background(),
                                             "ws://" + origin.substr(std::string("http://").size()) + "/bridge",
                                             wsOptions);
  if (!ws) return fail("no bridge: " + ws.error().text());
  // The bridge speaks first. This message has to be consumed here, or the loop below would take it
  // for the answer to the first call.
  if (auto list = (*ws)->read(); !list) return fail("no method list: " + list.error().text());

  std::printf("mervik --serve-only, pid %d; %d call(s) of %zu MiB (StorageSet with a value too large)\n",
              process.pid(), o.calls, o.mib);
  std::this_thread::sleep_for(std::chrono::seconds(o.idleSeconds));
  report(process.pid(), "idle, bridge open");

  // The whole message is `mib` MiB: the envelope plus a value that fills the rest.
  const std::string head = R"({"id":1,"method":"StorageSet","args":["bench",")";
  const std::string tail = R"(","key"]})";
  std::string message = head;
  // For 1 MiB, 1048576 less 47 bytes of head and 9 of tail leaves 1048520 x's.
  message.append(o.mib * 1024 * 1024 - head.size() - tail.size(), 'x');
  message += tail;
  // Calls run strictly one after another, each answer read before the next send, so reusing id 1
  // is unambiguous. The first answer is printed, cut to 200 bytes, to show what the backend
  // replied.
  for (int i = 0; i < o.calls; ++i) {
    if (auto sent = (*ws)->writeText(message, 120s); !sent) return fail("the call failed: " + sent.error().text());
    auto answer = (*ws)->read();
    if (!answer) return fail("no answer: " + answer.error().text());
    if (i == 0) std::printf("answer: %.200s\n", answer->c_str());
  }
  message = std::string();
  report(process.pid(), "right after the answer");
  // RSS, anon and PSS can fall from sample to sample as memory is given back; the peak column is a
  // high-water mark and keeps the call's maximum.
  for (int s = 1; s <= o.seconds; ++s) {
    std::this_thread::sleep_for(1s);
    report(process.pid(), "after " + std::to_string(s) + " s");
  }

  (void)(*ws)->writeText(R"({"id":2,"method":"runtime.Quit","args":[]})", 5s);
  // The wait decides how the run ends, so the result of sending Quit is ignored. A child still
  // running after 20 seconds is killed, and the run still counts as successful because the samples
  // are already printed.
  auto status = process.wait(Context::background().withTimeout(20s));
  if (!status) {
    process.kill();
    (void)process.wait(Context::background().withTimeout(10s));
  }
  return 0;
}

}  // namespace

// Exit status 2 means a rejected command line, 1 a failed run.
int main(int argc, char** argv) {
  auto options = parse(argc, argv);
  if (!options) {
    std::fprintf(stderr,
                 "usage: backend_memory [--mervik=PATH] [--mib=1..64] [--calls=N] [--seconds=N] [--idle=N]\n");
    return 2;
  }
  try {
    // Exceptions from the run, such as a failed mkdtemp, end as a message and status 1.
    return run(*options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "backend_memory: %s\n", e.what());
    return 1;
  }
}
