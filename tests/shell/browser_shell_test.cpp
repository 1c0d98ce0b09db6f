/*
 * Drives BrowserShell with scripted child processes and dialogs, so links, launch pages and file
 * questions are checked without a real opener running. The shell tests build BoundMethods, then a
 * BridgeServer over them, then a shell over the server. What the shell starts passes through a
 * shared RecordingLauncher, which notes the command and hands back a child that has ended, runs on
 * or never started. The last test goes through a real bridge connection instead of calling the
 * shell directly, so there the order of messages matters as well.
 */
#include "shell/browser_shell.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "shell/bridge_client.hpp"
#include "support/temp_dir.hpp"
#include "util/atomic_file.hpp"

namespace mervik::shell {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

// A child that has already ended, well unless given another exit code.
class EndedChild final : public ChildProcess {
 public:
  explicit EndedChild(int code = 0) : status_{false, code} {}
  int pid() const override { return 4242; }
  Result<std::string> readLine(const Context&, std::chrono::milliseconds) override { return fail(errChildOutputEnded); }
  Result<ExitStatus> wait(const Context&) override { return status_; }
  std::optional<ExitStatus> exitStatus() override { return status_; }
  void kill() override {}

 private:
  // The first field is false for a child that ended by itself; RunningChild reports true with 9
  // once it is killed.
  ExitStatus status_;
};

// A child that runs until it is killed (an opener that runs the browser it started).
class RunningChild final : public ChildProcess {
 public:
  int pid() const override { return 4243; }
  Result<std::string> readLine(const Context&, std::chrono::milliseconds) override { return fail(errChildOutputEnded); }
  Result<ExitStatus> wait(const Context& ctx) override {
    std::unique_lock lock(mu_);
    // Ends on kill or when the context ends, whichever comes first. Without the context a caller
    // that only waits for a limited time would hang here, since this child never ends by itself.
    if (!ctx.wait(cv_, lock, [&] { return killed_; })) return fail(*ctx.err());
    return ExitStatus{true, 9};
  }
  // Stays empty even after kill, so the end of this child shows only through wait.
  std::optional<ExitStatus> exitStatus() override { return std::nullopt; }
  void kill() override {
    std::lock_guard lock(mu_);
    killed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool killed_ = false;
};

// The mutex guards the command list but not exitCode, so a test sets exitCode before the shell can
// start anything.
class RecordingLauncher final : public ProcessLauncher {
 public:
  // What the started openers do: -1 runs on, another value is the exit code; "start" fails.
  std::optional<int> exitCode = 0;
  Result<std::unique_ptr<ChildProcess>> start(const ChildCommand& command) override {
    std::lock_guard lock(mu);
    // Noted before the outcome is chosen, so a start that fails is counted too; the row without an
    // exit code below relies on this.
    commands.push_back(command);
    if (!exitCode) return fail("cannot start");
    if (*exitCode < 0) return std::unique_ptr<ChildProcess>(std::make_unique<RunningChild>());
    return std::unique_ptr<ChildProcess>(std::make_unique<EndedChild>(*exitCode));
  }
  // Returns a copy made under the lock, so a test can look through it without holding the mutex.
  std::vector<ChildCommand> taken() {
    std::lock_guard lock(mu);
    return commands;
  }

  std::mutex mu;
  std::vector<ChildCommand> commands;
};

// The answers are built from the arguments, which shows that the shell hands them on unchanged:
// title "t" and name "a.txt" give "/saved/t/a.txt".
class ScriptedDialogs final : public DialogProvider {
 public:
  Result<std::string> openFile(const std::string& title) override { return "/picked/for " + title; }
  Result<std::string> saveFile(const std::string& title, const std::string& suggestedName) override {
    // Gives the dialog test a provider error with a known text.
    if (suggestedName.empty()) return fail("no name");
    return "/saved/" + title + "/" + suggestedName;
  }
};

TEST(BrowserShell, OnlyWebAndMailLinksAreOpenable) {
  struct Case {
    std::string url;
    bool openable;
  };
  // Among the edge cases, the scheme is matched without regard to case, a scheme with nothing
  // after it is refused, and a line break spoils an otherwise good link.
  const Case cases[] = {
      {"https://example.com/a?b=c#d", true},
      {"HTTP://EXAMPLE.COM", true},
      {"mailto:someone@example.com", true},
      {"https://", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"--help", false},
      {"ftp://example.com", false},
      {"https://example.com/\nsecond", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isOpenableUrl(c.url), c.openable) << c.url;
}

TEST(BrowserShell, OpenUrlStartsTheOpenerWithTheLinkAsItsOnlyArgument) {
  BoundMethods methods;
  BridgeServer server(methods);
  auto launcher = std::make_shared<RecordingLauncher>();
  {
    BrowserShell shell(server, {launcher, "/usr/bin/xdg-open", nullptr});
    // The space and the shell characters must arrive as they are in one argument; a command line
    // put together for a shell would split or run them.
    EXPECT_TRUE(shell.openURL("https://example.com/x y;$(rm -rf ~)").has_value());
    auto refused = shell.openURL("file:///etc/passwd");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(), kOpenURLFailed);
  }
  auto commands = launcher->taken();
  // Two links were given but one command was noted, so the refused link never reached the
  // launcher.
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].program, "/usr/bin/xdg-open");
  EXPECT_EQ(commands[0].args, std::vector<std::string>{"https://example.com/x y;$(rm -rf ~)"});
}

TEST(BrowserShell, OpenUrlFailsWhenTheOpenerCannotStartOrFindsNoBrowser) {
  struct Case {
    std::optional<int> exitCode;
    bool opened;
  };
  // -1: the opener is still running (it runs the browser): that is an opened link.
  const Case cases[] = {{0, true}, {-1, true}, {3, false}, {4, false}, {std::nullopt, false}};
  // Each row gets its own launcher and shell, so the count at the end of the loop covers one call
  // only.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exitCode ? std::to_string(*c.exitCode) : "no start");
    BoundMethods methods;
    BridgeServer server(methods);
    auto launcher = std::make_shared<RecordingLauncher>();
    launcher->exitCode = c.exitCode;
    BrowserShell shell(server, {launcher, "/usr/bin/xdg-open", nullptr});
    // With -1 this must return although the child is still running, so the shell cannot wait for
    // the opener to end.
    auto opened = shell.openURL("https://example.com/");
    EXPECT_EQ(opened.has_value(), c.opened);
    if (!opened) {
      EXPECT_EQ(opened.error().text(), kOpenURLFailed);
    }
    // One start in every row, the failing ones included: the shell does not try again.
    EXPECT_EQ(launcher->taken().size(), 1u);
  }
}

TEST(BrowserShell, TheLaunchAddressTravelsInAPrivatePageNotOnTheCommandLine) {
  test::TempDir dir;
  const auto folder = dir.path() / "runtime" / "Mervik";
  // Holds the characters that HTML treats specially, to show that the page escapes them.
  const std::string url = "http://127.0.0.1:4000/launch?token=abc&x=\"<y>";
  BoundMethods methods;
  BridgeServer server(methods);
  auto launcher = std::make_shared<RecordingLauncher>();
  // Declared outside the block so that the path can still be checked after the shell is gone.
  std::filesystem::path page;
  {
    BrowserShell shell(server, {launcher, "/usr/bin/xdg-open", nullptr});
    ASSERT_TRUE(shell.openLaunchPage(url, folder).has_value());
    auto commands = launcher->taken();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].program, "/usr/bin/xdg-open");
    ASSERT_EQ(commands[0].args.size(), 1u);
    // Only the path of the page may be passed on, as the arguments of a process can be seen by
    // others on the machine.
    EXPECT_EQ(commands[0].args[0].find("token"), std::string::npos);
    page = commands[0].args[0];
    EXPECT_EQ(page.parent_path(), folder);

    auto html = readFileLimited(page, 4096);
    ASSERT_TRUE(html.has_value());
    // In the page & becomes &amp;, the quote &quot;, and < and > become &lt; and &gt;. The plain
    // quote at the end closes the attribute, so the address must stop exactly there.
    EXPECT_NE(asText(*html).find("url=http://127.0.0.1:4000/launch?token=abc&amp;x=&quot;&lt;y&gt;\""),
              std::string_view::npos)
        << asText(*html);
    using P = std::filesystem::perms;
    // The mask leaves only the permission bits: the owner may read and write the page, and nobody
    // else has access.
    EXPECT_EQ(std::filesystem::status(page).permissions() & P::all, P::owner_read | P::owner_write);
    EXPECT_EQ(std::filesystem::status(folder).permissions() & P::all, P::owner_all);
  }
  // The page holds the token, so it must go when the shell is destroyed.
  EXPECT_FALSE(std::filesystem::exists(page));

  // With empty options there is no launcher, so the call has to fail rather than report a page
  // nobody opened.
  BrowserShell unable(server, {});
  EXPECT_FALSE(unable.openLaunchPage(url, folder).has_value());
}

TEST(BrowserShell, DialogsComeFromTheProviderOrFailClearly) {
  BoundMethods methods;
  BridgeServer server(methods);
  BrowserShell without(server, {});
  auto none = without.openFileDialog("Файл");
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(is(none.error(), errNoDialogs));
  auto noSave = without.saveFileDialog("t", "a.txt");
  ASSERT_FALSE(noSave.has_value());
  EXPECT_TRUE(is(noSave.error(), errNoDialogs));

  // Dialogs need no launcher, so a null one does not matter here.
  BrowserShell with(server, {nullptr, "/usr/bin/xdg-open", std::make_shared<ScriptedDialogs>()});
  EXPECT_EQ(with.openFileDialog("Файл").value_or(""), "/picked/for Файл");
  EXPECT_EQ(with.saveFileDialog("t", "a.txt").value_or(""), "/saved/t/a.txt");
  auto failed = with.saveFileDialog("t", "");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "no name");
}

TEST(BrowserShell, RuntimeCallsOverTheBridge) {
  BoundMethods methods;
  BridgeServer server(methods);
  auto launcher = std::make_shared<RecordingLauncher>();
  BrowserShell shell(server, {launcher, "/usr/bin/xdg-open", nullptr});
  // Done before the page connects, because the list of methods is the first message it gets.
  shell.bindRuntime(methods);
  ASSERT_TRUE(server.start().has_value());

  test::BridgeBrowser browser(server.origin());
  ASSERT_FALSE(browser.launch(server.launchUrl()).empty());
  auto ws = browser.bridge();
  ASSERT_TRUE(ws.has_value()) << ws.error().text();
  // This message must be taken off first, or the first request below would be compared with the
  // list instead of its answer.
  auto list = (*ws)->read();
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(*list,
            R"({"event":"methods","args":[["runtime.ClipboardSetText","runtime.OpenURL","runtime.Quit",)"
            R"("runtime.WindowIsMaximised","runtime.WindowMinimise","runtime.WindowToggleMaximise"]]})");

  struct Case {
    std::string request;
    std::string answer;
  };
  // Each answer repeats the id of its request. A call without a result gives null, and a wrong
  // number of arguments is an error answer that leaves the connection usable.
  const Case cases[] = {
      {R"({"id":1,"method":"runtime.ClipboardSetText","args":["id 12345678"]})", R"({"id":1,"result":false})"},
      {R"({"id":2,"method":"runtime.WindowIsMaximised","args":[]})", R"({"id":2,"result":false})"},
      {R"({"id":3,"method":"runtime.WindowMinimise","args":[]})", R"({"id":3,"result":null})"},
      {R"({"id":4,"method":"runtime.WindowToggleMaximise","args":[]})", R"({"id":4,"result":null})"},
      {R"({"id":5,"method":"runtime.OpenURL","args":["https://example.com/"]})", R"({"id":5,"result":null})"},
      {R"({"id":6,"method":"runtime.OpenURL","args":["file:///etc/passwd"]})",
       R"({"id":6,"error":"not a web or mail link"})"},
      {R"({"id":7,"method":"runtime.OpenURL","args":[]})", R"({"id":7,"error":"expected 1 arguments, got 0"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    ASSERT_TRUE((*ws)->writeText(c.request, 2s).has_value());
    auto answer = (*ws)->read();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, c.answer);
  }
  auto commands = launcher->taken();
  // Three OpenURL requests were sent, but only id 5 had a link that may be opened.
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].args, std::vector<std::string>{"https://example.com/"});

  // Events reach the page through the shell as well.
  shell.emit("mervik-talk-key", "[3,true]");
  auto event = (*ws)->read();
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(*event, R"({"event":"mervik-talk-key","args":[3,true]})");

  EXPECT_FALSE(shell.quitContext().done());
  ASSERT_TRUE((*ws)->writeText(R"({"id":8,"method":"runtime.Quit","args":[]})", 2s).has_value());
  auto quit = (*ws)->read();
  ASSERT_TRUE(quit.has_value());
  EXPECT_EQ(*quit, R"({"id":8,"result":null})");
  // Checked after the answer is read, so the Quit call has been handled by then; the check before
  // the request shows that nothing earlier ended the context.
  EXPECT_TRUE(shell.quitContext().done());
}

}  // namespace
}  // namespace mervik::shell
