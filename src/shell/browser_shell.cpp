/*
 * Starts an outside opener process for links and for the launch page, and follows each one until
 * it exits. openURL first waits briefly for an exit status and gives a still running opener to a
 * reaper thread; openLaunchPage does so at once. Threads and page paths gather under mu_ until the
 * destructor cancels life_, joins the threads and deletes the pages. quit_ is a separate context,
 * so quitting leaves running openers alone. The link and quit handlers from bindRuntime capture
 * the shell, so none may run after its destruction.
 */
#include "shell/browser_shell.hpp"

#include <system_error>

#include "util/atomic_file.hpp"
#include "util/log.hpp"
#include "util/random.hpp"

namespace mervik::shell {

const Error errNoDialogs("file dialogs are not available in the browser");

bool isOpenableUrl(std::string_view url) {
  for (std::string_view scheme : {"http://", "https://", "mailto:"}) {
    if (url.size() > scheme.size() && equalsIgnoreCase(url.substr(0, scheme.size()), scheme)) {
      // Control characters have no place in a link and could confuse the opener.
      for (char c : url) {
        // Without the cast, UTF-8 bytes would be negative where char is signed and count as
        // control characters.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
      }
      return true;
    }
  }
  return false;
}

namespace {

// The longest openURL holds its caller, which is a bridge call thread when the page asks.
constexpr std::chrono::seconds kOpenerVerdictTime{3};

// Fits double-quoted attributes only, since a single quote passes unchanged. Input is read once,
// so inserted ampersands are not escaped again: a&b becomes a&amp;b.
std::string escapeHtml(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// The opener must be reaped, not killed when dropped: it is waited for on a thread of its own
// (the shell's end cancels the wait, and dropping the child then ends it).
void startReaper(std::mutex& mu, std::vector<std::thread>& reapers, std::unique_ptr<ChildProcess> child,
                 const Context& ctx) {
  // Openers can be started from several call threads at once. A finished thread keeps its entry
  // until the destructor joins it.
  std::lock_guard lock(mu);
  reapers.emplace_back([child = std::shared_ptr<ChildProcess>(std::move(child)), ctx] {
    auto status = child->wait(ctx);
    if (status && !status->success()) logf("Mervik: the link opener ended with status %d", status->value);
  });
}

}  // namespace

BrowserShell::BrowserShell(BridgeServer& server, BrowserShellOptions options)
    : server_(server), options_(std::move(options)) {}

BrowserShell::~BrowserShell() {
  // Must precede the joins, which would otherwise last as long as a browser running inside its
  // opener.
  life_.cancel();
  std::vector<std::thread> reapers;
  {
    std::lock_guard lock(mu_);
    reapers.swap(reapers_);
  }
  for (auto& t : reapers) t.join();
  for (const auto& page : launchPages_) {
    std::error_code ec;
    // The error_code overload keeps a page that cannot be removed from throwing out of the
    // destructor.
    std::filesystem::remove(page, ec);
  }
}

void BrowserShell::emit(std::string_view name, std::string args) { server_.emit(name, args); }

// Callers get the same kOpenURLFailed text for every failure; only the log tells the cases apart.
Result<void> BrowserShell::openURL(const std::string& url) {
  if (!isOpenableUrl(url)) {
    logf("Mervik: not opening an address that is not a web or mail link");
    return fail(std::string(kOpenURLFailed));
  }
  if (!options_.launcher) {
    logf("Mervik: no way to open links here");
    return fail(std::string(kOpenURLFailed));
  }
  auto child = options_.launcher->start(ChildCommand{options_.opener, {url}, {}});
  if (!child) {
    logf("Mervik: opening a link failed: %s", child.error().text().c_str());
    return fail(std::string(kOpenURLFailed));
  }
  // An opener that finds no browser says so at once by its exit status; one that is still
  // running after a moment has started a browser (some run in it until it ends).
  if (auto status = (*child)->wait(life_.withTimeout(kOpenerVerdictTime))) {
    if (status->success()) return {};
    logf("Mervik: the link opener ended with status %d", status->value);
    return fail(std::string(kOpenURLFailed));
  }
  // Reached without an exit status, as when the opener still runs after three seconds; the link
  // then counts as opened. Only the timed context has expired, so the reaper can wait on life_
  // without a limit.
  startReaper(mu_, reapers_, std::move(*child), life_);
  return {};
}

Result<void> BrowserShell::openLaunchPage(const std::string& launchUrl, const std::filesystem::path& folder) {
  if (!options_.launcher) return fail("no way to open the browser here");
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  // Also tightens a folder that already existed, before a page holding the launch token is written
  // into it.
  if (!ec) std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
  if (ec) return fail("cannot prepare the launch page folder " + folder.string() + ": " + ec.message());
  const auto page = folder / ("launch-" + randomId() + ".html");
  const std::string html = "<!doctype html><meta charset=\"utf-8\"><meta name=\"referrer\" content=\"no-referrer\">"
                           "<meta http-equiv=\"refresh\" content=\"0;url=" + escapeHtml(launchUrl) +
                           "\"><title>Mervik</title>\n";
  if (auto written = writeFileAtomic(page, asBytes(html)); !written) {
    return fail(Error::wrap("cannot write the launch page", written.error()));
  }
  {
    // Recorded before the opener starts, so the page is removed at the end even when starting
    // fails.
    std::lock_guard lock(mu_);
    launchPages_.push_back(page);
  }
  auto child = options_.launcher->start(ChildCommand{options_.opener, {page.string()}, {}});
  if (!child) return fail(Error::wrap("cannot open the browser", child.error()));
  // Success here means only that the opener started; a bad exit status later is just logged.
  startReaper(mu_, reapers_, std::move(*child), life_);
  return {};
}

Result<std::string> BrowserShell::openFileDialog(const std::string& title) {
  if (!options_.dialogs) return fail(errNoDialogs);
  return options_.dialogs->openFile(title);
}

Result<std::string> BrowserShell::saveFileDialog(const std::string& title, const std::string& suggestedName) {
  if (!options_.dialogs) return fail(errNoDialogs);
  return options_.dialogs->saveFile(title, suggestedName);
}

void BrowserShell::quit() { quit_.cancel(); }

// Call before the bridge server starts, since the method table must be complete by then.
void BrowserShell::bindRuntime(BoundMethods& methods) {
  methods.add(std::string(kRuntimeOpenURL), [this](const boost::json::array& args) -> Result<boost::json::value> {
    auto url = bound::unpack<std::string>(args);
    if (!url) return fail(url.error());
    // Checked ahead of openURL so that the page gets this specific reason instead of the general
    // failure text.
    if (!isOpenableUrl(std::get<0>(*url))) return fail("not a web or mail link");
    if (auto opened = openURL(std::get<0>(*url)); !opened) return fail(opened.error());
    return boost::json::value();
  });
  methods.add(std::string(kRuntimeClipboardSetText), [](const boost::json::array& args) -> Result<boost::json::value> {
    // The text is unpacked only to reject malformed calls.
    if (auto text = bound::unpack<std::string>(args); !text) return fail(text.error());
    return boost::json::value(false);
  });
  auto nothing = [](const boost::json::array& args) -> Result<boost::json::value> {
    if (auto count = bound::expectCount(args, 0); !count) return fail(count.error());
    return boost::json::value();
  };
  methods.add(std::string(kRuntimeWindowMinimise), nothing);
  methods.add(std::string(kRuntimeWindowToggleMaximise), nothing);
  methods.add(std::string(kRuntimeWindowIsMaximised), [](const boost::json::array& args) -> Result<boost::json::value> {
    if (auto count = bound::expectCount(args, 0); !count) return fail(count.error());
    return boost::json::value(false);
  });
  methods.add(std::string(kRuntimeQuit), [this](const boost::json::array& args) -> Result<boost::json::value> {
    if (auto count = bound::expectCount(args, 0); !count) return fail(count.error());
    // Only signals the host. Stopping the server here would deadlock, because BridgeServer::stop()
    // waits for running calls and this is one.
    quit();
    return boost::json::value();
  });
}

}  // namespace mervik::shell
