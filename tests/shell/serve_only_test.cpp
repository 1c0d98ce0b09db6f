// The executable in its serve-only form: it prints the launch address, serves the page and the
// bridge with App's methods, and ends on the page's quit or on SIGINT / SIGTERM.

#include <gtest/gtest.h>
#include <signal.h>

#include "platform/linux/child_process.hpp"
#include "shell/bridge_client.hpp"
#include "support/platform_fakes.hpp"

namespace mervik {
namespace {

using namespace std::chrono_literals;

// The test parameter: which of the three ends the last step of the test brings about.
enum class StopBy { PageQuit, Interrupt, Terminate };

// Builds the child's variables from the fake folders' paths. The folders must outlive the child,
// which is why the test declares them first.
std::vector<std::pair<std::string, std::string>> environmentFor(const test::FakeFolders& folders) {
  return {{"HOME", folders.home().string()},
          {"XDG_CONFIG_HOME", folders.config().string()},
          {"XDG_CACHE_HOME", folders.cache().string()},
          {"XDG_DATA_HOME", folders.data().string()},
          {"XDG_RUNTIME_DIR", folders.runtime()->string()},
          // Nothing listens on the discard port: the client never reaches a service.
          {"MERVIK_WEB_ORIGIN", "http://127.0.0.1:9"},
          {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"},
          {"DISPLAY", ""}};
}

class ServeOnly : public ::testing::TestWithParam<StopBy> {};

TEST_P(ServeOnly, ServesThePageAndTheBridgeUntilStopped) {
  test::FakeFolders folders;
  auto launcher = linuxProcessLauncher();
  auto child = launcher->start(ChildCommand{MERVIK_EXECUTABLE, {"--serve-only"}, environmentFor(folders)});
  ASSERT_TRUE(child.has_value()) << child.error().text();
  auto& process = **child;

  // Waiting for the first line also waits for startup, so no request is sent before the address is
  // known.
  auto line = process.readLine(Context::background(), 30s);
  ASSERT_TRUE(line.has_value()) << line.error().text();
  const std::string prefix = "http://127.0.0.1:";
  ASSERT_TRUE(line->starts_with(prefix)) << *line;
  const auto launch = line->find("/launch?token=");
  ASSERT_NE(launch, std::string::npos) << *line;

  test::BridgeBrowser browser(line->substr(0, launch));
  // Must come before launch(): the same path answers 403 without the cookie and 200 once the
  // launch address has been used.
  auto refused = browser.get("/");
  ASSERT_TRUE(refused.has_value()) << refused.error().text();
  EXPECT_EQ(refused->status, 403);
  ASSERT_FALSE(browser.launch(*line).empty());
  auto page = browser.get("/", browser.withCookie());
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->status, 200);

  auto ws = browser.bridge();
  ASSERT_TRUE(ws.has_value()) << ws.error().text();
  // The bridge speaks first, with its list of methods. This message has to be read before a call
  // is made, or the next read would take it for the call's reply.
  auto list = (*ws)->read();
  ASSERT_TRUE(list.has_value());
  // App's own methods and the runtime calls, both probed by the page.
  for (const char* name : {"\"Accounts\"", "\"Connect\"", "\"runtime.Quit\"", "\"runtime.OpenURL\""}) {
    // The quotes belong to the search, so "Connect" isn't satisfied by a longer name that contains
    // it.
    EXPECT_NE(list->find(name), std::string::npos) << name << " in " << *list;
  }
  ASSERT_TRUE((*ws)->writeText(R"({"id":1,"method":"Accounts","args":[]})", 5s).has_value());
  auto accounts = (*ws)->read();
  ASSERT_TRUE(accounts.has_value());
  // Checks only that the reply belongs to call 1; the comma rules out an id such as 10. What
  // follows the id is left open.
  EXPECT_TRUE(accounts->starts_with(R"({"id":1,)")) << *accounts;

  switch (GetParam()) {
    case StopBy::PageQuit:
      // No reply to this call is read; the exit status below is what shows that it worked.
      ASSERT_TRUE((*ws)->writeText(R"({"id":2,"method":"runtime.Quit","args":[]})", 5s).has_value());
      break;
    case StopBy::Interrupt:
      ASSERT_EQ(::kill(process.pid(), SIGINT), 0);
      break;
    case StopBy::Terminate:
      ASSERT_EQ(::kill(process.pid(), SIGTERM), 0);
      break;
  }
  // All three stops meet here and face the same demand: an end within 20 seconds and a successful
  // status.
  auto status = process.wait(Context::background().withTimeout(20s));
  ASSERT_TRUE(status.has_value()) << status.error().text();
  EXPECT_TRUE(status->success()) << status->value;
}

// Each value runs the whole test anew, with its own folders and child process.
INSTANTIATE_TEST_SUITE_P(Stops, ServeOnly, ::testing::Values(StopBy::PageQuit, StopBy::Interrupt, StopBy::Terminate));

}  // namespace
}  // namespace mervik
