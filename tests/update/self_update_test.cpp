// The executable updating itself against the devserver: the serve-only program checks,
// downloads, installs and restarts into the newer build of itself, which then removes the
// backup; and a program killed at a step leaves a runnable executable and a readable state.

#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "app/update/desktop_updater.hpp"
#include "app/update/release_manifest.hpp"
#include "app/update/release_state.hpp"
#include "devserver/dev_server.hpp"
#include "devserver/release/release_server.hpp"
#include "net/http_client.hpp"
#include "net/websocket_client.hpp"
#include "platform/linux/child_process.hpp"
#include "support/platform_fakes.hpp"
#include "support/temp_dir.hpp"
#include "update/update_fixture.hpp"
#include "util/atomic_file.hpp"

namespace mervik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Any read failure gives an empty result, so a caller must rule out emptiness before comparing two
// files; otherwise two failed reads would look equal.
Bytes fileBytes(const fs::path& path) {
  auto bytes = readFileLimited(path, 512 * 1024 * 1024);
  return bytes ? std::move(*bytes) : Bytes{};
}

// One serve-only program's bridge, driven as the page drives it.
class Page {
 public:
  // `launchLine` is the address the program printed.
  static Result<std::unique_ptr<Page>> open(const std::string& launchLine) {
    auto page = std::unique_ptr<Page>(new Page(launchLine.substr(0, launchLine.find("/launch?token="))));
    // The launch address is fetched first because its answer sets the session cookie that is sent
    // with the socket's handshake.
    auto launched = page->http_.send(Context::background(), get(launchLine));
    if (!launched) return fail(launched.error());
    auto cookie = launched->headers.get("Set-Cookie");
    if (!cookie) return fail("no session cookie");
    WebSocketOptions options;
    // Only the name and value go back to the server. The attributes after the first semicolon,
    // such as a path, are meant for the browser; without a semicolon the whole text is kept.
    options.headers.add("Cookie", std::string(cookie->substr(0, cookie->find(';'))));
    options.headers.add("Origin", page->origin_);
    options.handshakeTimeout = 10s;
    // A check downloads at 1 MiB/s: its answer may take minutes.
    options.readTimeout = 10min;
    const std::string ws = "ws://" + page->origin_.substr(std::string("http://").size()) + "/bridge";
    auto socket = WebSocketClient::connect(Context::background(), ws, options);
    if (!socket) return fail(socket.error());
    page->ws_ = std::move(*socket);
    if (auto list = page->ws_->read(); !list) return fail(list.error());  // the method list
    return page;
  }

  // The method's result as JSON text, or its error text with a leading "!".
  std::string call(const std::string& method, bool wait = true) {
    // Each call takes a fresh number, starting at 1, by which its answer is found among the other
    // messages.
    const int id = ++next_;
    const std::string request = R"({"id":)" + std::to_string(id) + R"(,"method":")" + method + R"(","args":[]})";
    if (!ws_->writeText(request, 5s)) return "!write failed";
    // The answer, if one comes, stays unread in the socket. A later call passes over it because
    // its number differs.
    if (!wait) return "";
    // The comma keeps number 1 from matching 10 or 12. The match also relies on the answer having
    // "id" as its first key.
    const std::string prefix = R"({"id":)" + std::to_string(id) + ",";
    // Limits how many unrelated messages are passed over, not the time; the socket's read timeout
    // limits each wait.
    for (int i = 0; i < 1000; ++i) {
      auto message = ws_->read();
      if (!message) return "!" + message.error().text();
      if (!message->starts_with(prefix)) continue;  // events and other answers
      auto parsed = parseJson(*message);
      if (!parsed || !parsed->is_object()) return "!bad answer " + *message;
      const auto& object = parsed->as_object();
      if (const auto* error = object.if_contains("error")) return "!" + std::string(error->as_string());
      const auto* result = object.if_contains("result");
      // An answer with neither "error" nor "result" reads as "null", the same as a method that
      // returned nothing.
      return result ? serializeJson(*result) : "null";
    }
    return "!no answer";
  }

 private:
  explicit Page(std::string origin) : origin_(std::move(origin)), http_(httpOptions()) {}
  // The ten seconds cover only the launch request. Method calls go through the socket and have its
  // longer read timeout.
  static HttpClientOptions httpOptions() {
    HttpClientOptions o;
    o.proxy = ProxyMode::None;
    o.timeLimit = 10s;
    return o;
  }
  static HttpRequest get(const std::string& url) {
    HttpRequest r;
    r.url = url;
    return r;
  }

  std::string origin_;
  HttpClient http_;
  std::unique_ptr<WebSocketClient> ws_;
  int next_ = 0;
};

class SelfUpdate : public ::testing::Test {
 protected:
  // Each test runs its own copy of the program, so an install replaces the copy and never the
  // built file. `original_` must not be empty, or the later "unchanged" checks would compare
  // nothing with nothing.
  void SetUp() override {
    ASSERT_TRUE(server_.start().has_value());
    fs::create_directories(dir_.path() / "bin");
    exe_ = dir_.path() / "bin" / "mervik";
    fs::copy_file(MERVIK_EXECUTABLE, exe_);
    original_ = fileBytes(exe_);
    ASSERT_FALSE(original_.empty());
  }

  // Home, XDG folders, session bus and display are all set to private or unusable values, which
  // keeps the program away from the user's own session. The package list folder does not exist
  // unless a test writes into it, so by default the copy counts as the user's own.
  std::vector<std::pair<std::string, std::string>> environment() const {
    return {{"HOME", folders_.home().string()},
            {"XDG_CONFIG_HOME", folders_.config().string()},
            {"XDG_CACHE_HOME", folders_.cache().string()},
            {"XDG_DATA_HOME", folders_.data().string()},
            {"XDG_RUNTIME_DIR", folders_.runtime()->string()},
            {"MERVIK_WEB_ORIGIN", server_.origin()},
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"},
            {"MERVIK_PACKAGE_LISTS", (dir_.path() / "dpkg-info").string()},
            {"DISPLAY", ""}};
  }

  // The program started serve-only, and its page.
  std::pair<std::unique_ptr<ChildProcess>, std::unique_ptr<Page>> startProgram() {
    // Returns two null pointers on any failure. ASSERT cannot be used in a function that returns a
    // value, so callers must check both pointers before using them.
    auto child = launcher_->start(ChildCommand{exe_, {"--serve-only"}, environment()});
    // The message after the check is built only when the check fails, so `error()` is not read on
    // a good result.
    EXPECT_TRUE(child.has_value()) << child.error().text();
    if (!child) return {};
    // The first line of output is the launch address, so reading it also waits until the program
    // is ready to serve.
    auto line = (*child)->readLine(Context::background(), 60s);
    EXPECT_TRUE(line.has_value()) << line.error().text();
    if (!line) return {};
    auto page = Page::open(*line);
    EXPECT_TRUE(page.has_value()) << page.error().text();
    if (!page) return {};
    return {std::move(*child), std::move(*page)};
  }

  // Replaces the server's release as a whole, so a fault set by an earlier call does not carry
  // over.
  void serveBytes(Bytes program, const std::string& version, devserver::ReleaseFault fault = devserver::ReleaseFault::None) {
    devserver::ReleaseSettings s;
    s.executable = std::move(program);
    s.version = version;
    s.fault = fault;
    server_.release().set(std::move(s));
  }

  std::vector<std::string> backups() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(exe_.parent_path())) {
      const auto name = e.path().filename().string();
      if (name.starts_with("mervik.update-old")) out.push_back(name);
    }
    return out;
  }

  // Takes in finished releases and both forms of temporary name. Backups begin with
  // "mervik.update-" too, so an empty list also means that nothing was installed; only the state
  // file is left out.
  std::vector<std::string> stagedFiles() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(exe_.parent_path())) {
      const auto name = e.path().filename().string();
      if (name.starts_with("mervik.update-") && !name.starts_with("mervik.update-state")) out.push_back(name);
      if (name.starts_with(".mervik-update-")) out.push_back(name);
    }
    return out;
  }

  test::FakeFolders folders_;
  test::TempDir dir_;
  fs::path exe_;
  Bytes original_;
  devserver::DevServer server_{devserver::DevServerOptions{}};
  std::shared_ptr<ProcessLauncher> launcher_ = linuxProcessLauncher();
};

TEST_F(SelfUpdate, ChecksInstallsRestartsIntoTheNewBuildAndRemovesTheBackup) {
  Bytes next = fileBytes(MERVIK_NEXT_EXECUTABLE);
  // A manifest above the size limit never verifies, so a build that large could not be offered at
  // all.
  if (next.size() > static_cast<std::size_t>(kMaxReleaseSize)) {
    GTEST_SKIP() << "this build's executable (" << next.size()
                 << " bytes) exceeds the largest release of 96 MiB; a build without sanitizers runs this test";
  }
  serveBytes(next, MERVIK_NEXT_VERSION);
  auto [child, page] = startProgram();
  ASSERT_TRUE(child && page);

  // Results are JSON text, so a string is compared with its quotation marks.
  EXPECT_EQ(page->call("UpdateVersion"), "\"" MERVIK_RUNNING_VERSION "\"");
  EXPECT_EQ(page->call("CheckForUpdate"), "\"" MERVIK_NEXT_VERSION "\"");
  EXPECT_EQ(page->call("RestartForUpdate"), "null");
  // The file on disk is already the new build while the old program still runs and answers calls.
  // The restart is only queued until "ApplyUpdate".
  EXPECT_EQ(fileBytes(exe_), next);
  ASSERT_EQ(backups().size(), 1u);
  EXPECT_EQ(page->call("UpdateState"), R"({"ready":")" MERVIK_NEXT_VERSION R"(","restart":")" MERVIK_NEXT_VERSION R"("})");
  EXPECT_EQ(page->call("ApplyUpdate"), "null");

  // The old program quits and its follow-up writes the new program's address to the same output.
  auto ended = child->wait(Context::background().withTimeout(60s));
  ASSERT_TRUE(ended.has_value()) << ended.error().text();
  EXPECT_TRUE(ended->success());
  // The old process has ended, but its output can still be read because the process that follows
  // holds it open.
  auto line = child->readLine(Context::background(), 60s);
  ASSERT_TRUE(line.has_value()) << line.error().text();
  auto restarted = Page::open(*line);
  ASSERT_TRUE(restarted.has_value()) << restarted.error().text();
  EXPECT_EQ((*restarted)->call("UpdateVersion"), "\"" MERVIK_NEXT_VERSION "\"");
  // The staged release is now the running one, so there is nothing left to offer or to restart
  // into.
  EXPECT_EQ((*restarted)->call("UpdateState"), R"({"ready":"","restart":""})");

  // Its background clean-up removes the backup (bounded wait for that process's work).
  for (int i = 0; i < 600 && !backups().empty(); ++i) std::this_thread::sleep_for(50ms);
  // The loop above polls for at most 600 times 50 ms, which is 30 seconds.
  EXPECT_TRUE(backups().empty());
  (*restarted)->call("runtime.Quit", false);
  // The output ends when the restarted program has ended.
  auto rest = child->readLine(Context::background(), 60s);
  EXPECT_FALSE(rest.has_value());
}

// Two windows of one executable: one download, one install, and both restart into the new build.
TEST_F(SelfUpdate, TwoWindowsDownloadAndInstallOnceAndBothRestart) {
  Bytes next = fileBytes(MERVIK_NEXT_EXECUTABLE);
  if (next.size() > static_cast<std::size_t>(kMaxReleaseSize)) {
    GTEST_SKIP() << "this build's executable (" << next.size()
                 << " bytes) exceeds the largest release of 96 MiB; a build without sanitizers runs this test";
  }
  serveBytes(next, MERVIK_NEXT_VERSION);
  // Both programs are up before either checks, so neither can find a finished download when it
  // starts.
  auto [firstChild, first] = startProgram();
  ASSERT_TRUE(firstChild && first);
  auto [secondChild, second] = startProgram();
  ASSERT_TRUE(secondChild && second);

  std::string firstReady, secondReady;
  // The first check runs on its own thread so that the two overlap. Each thread uses its own page,
  // and `firstReady` is read only after the join.
  std::thread checking([&, page = first.get()] { firstReady = page->call("CheckForUpdate"); });
  secondReady = second->call("CheckForUpdate");
  checking.join();
  EXPECT_EQ(firstReady, "\"" MERVIK_NEXT_VERSION "\"");
  EXPECT_EQ(secondReady, "\"" MERVIK_NEXT_VERSION "\"");
  // Division rounded up, as the last range may be short: 300 KiB in 128 KiB ranges is 3. Had both
  // programs downloaded, the server would have seen twice this number.
  const std::size_t ranges = (next.size() + 128 * 1024 - 1) / (128 * 1024);
  EXPECT_EQ(server_.release().downloadRanges().size(), ranges);

  EXPECT_EQ(first->call("RestartForUpdate"), "null");
  // The other window sees the queued restart and its install is already done.
  EXPECT_EQ(second->call("UpdateState"), R"({"ready":")" MERVIK_NEXT_VERSION R"(","restart":")" MERVIK_NEXT_VERSION R"("})");
  // Succeeds although nothing is left to install. The single backup below shows that the
  // executable was not moved a second time.
  EXPECT_EQ(second->call("RestartForUpdate"), "null");
  EXPECT_EQ(backups().size(), 1u);

  // Both are told to restart before either is waited for, so the two handovers may overlap.
  for (auto* window : {first.get(), second.get()}) EXPECT_EQ(window->call("ApplyUpdate"), "null");
  for (auto* child : {firstChild.get(), secondChild.get()}) {
    auto ended = child->wait(Context::background().withTimeout(60s));
    ASSERT_TRUE(ended.has_value()) << ended.error().text();
    auto line = child->readLine(Context::background(), 60s);
    ASSERT_TRUE(line.has_value()) << line.error().text();
    auto restarted = Page::open(*line);
    ASSERT_TRUE(restarted.has_value()) << restarted.error().text();
    EXPECT_EQ((*restarted)->call("UpdateVersion"), "\"" MERVIK_NEXT_VERSION "\"");
    (*restarted)->call("runtime.Quit", false);
    EXPECT_FALSE(child->readLine(Context::background(), 60s).has_value());
  }
  // Polls for at most 30 seconds, since the backup is removed in the background after the new
  // programs have started.
  for (int i = 0; i < 600 && !backups().empty(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(backups().empty());
}

// A killed download leaves the executable as it was and nothing staged; the next start checks
// again from the beginning.
TEST_F(SelfUpdate, KilledDuringDownloadLeavesARunnableExecutable) {
  // These bytes are no program, which is fine because this test never installs them. The major
  // version is the largest one allowed, so the release is newer than the running build.
  const Bytes release = test::programBytes(400 * 1024, 9);
  serveBytes(release, "65535.0.0", devserver::ReleaseFault::StalledBody);
  {
    auto [child, page] = startProgram();
    ASSERT_TRUE(child && page);
    // Not waited for: the body stalls, so no answer would come.
    page->call("CheckForUpdate", false);
    // Waits up to 10 seconds for the server to see a range request. A kill before that would hit a
    // program that had not begun to download.
    for (int i = 0; i < 2000 && server_.release().downloadRanges().empty(); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_FALSE(server_.release().downloadRanges().empty());
    child->kill();
    // The process must be gone before the files are looked at, or it could still change them.
    ASSERT_TRUE(child->wait(Context::background().withTimeout(30s)).has_value());
  }
  // Only the fault is lifted; the same release stays on offer for the next start.
  server_.release().setFault(devserver::ReleaseFault::None);
  EXPECT_EQ(fileBytes(exe_), original_);
  EXPECT_TRUE(stagedFiles().empty());
  // A missing state file reads as an empty state, so this passes whether or not the killed program
  // had written one.
  auto state = readReleaseState(fs::path(exe_.string() + ".update-state"));
  ASSERT_TRUE(state.has_value()) << state.error().text();

  // Killed after staging: the next start sees the staged release.
  {
    auto [child, page] = startProgram();
    ASSERT_TRUE(child && page);
    // A full check succeeds right after the kill, so nothing the dead process held stands in the
    // way of the next one.
    EXPECT_EQ(page->call("CheckForUpdate"), "\"65535.0.0\"");
    child->kill();
    ASSERT_TRUE(child->wait(Context::background().withTimeout(30s)).has_value());
  }
  // Staging alone does not touch the executable, and a killed program never reaches the install
  // that a normal exit performs.
  EXPECT_EQ(fileBytes(exe_), original_);
  {
    auto [child, page] = startProgram();
    ASSERT_TRUE(child && page);
    // No check was made in this run, so the version comes from the state file and the staged
    // release on disk.
    EXPECT_EQ(page->call("UpdateState"), R"({"ready":"65535.0.0","restart":""})");
    child->kill();
    ASSERT_TRUE(child->wait(Context::background().withTimeout(30s)).has_value());
  }
}

// An executable a package installed: the program shows the release and leaves the file to the
// package manager.
TEST_F(SelfUpdate, APackagedInstallShowsTheReleaseAndDownloadsNothing) {
  // The list names the exact path of the copy, one path to a line, and is written before the
  // program starts.
  ASSERT_TRUE(dir_.write("dpkg-info/mervik.list", asBytes("/.\n" + exe_.string() + "\n")).has_value());
  serveBytes(test::programBytes(200 * 1024, 4), "65535.0.0");
  auto [child, page] = startProgram();
  ASSERT_TRUE(child && page);
  // The empty string means that no release is ready to install. The version appears only under
  // "packaged" in the state.
  EXPECT_EQ(page->call("CheckForUpdate"), R"("")");
  EXPECT_EQ(page->call("UpdateState"), R"({"ready":"","restart":"","packaged":"65535.0.0"})");
  // The leading "!" is how `Page::call` marks an error text.
  EXPECT_EQ(page->call("RestartForUpdate"), "!" + std::string(kUpdateReplaceFailed));
  EXPECT_TRUE(server_.release().downloadRanges().empty());
  EXPECT_TRUE(stagedFiles().empty());
  EXPECT_EQ(fileBytes(exe_), original_);
  child->kill();
  ASSERT_TRUE(child->wait(Context::background().withTimeout(30s)).has_value());
}

// The clean-up mode removes backups of earlier updates and nothing else, then exits.
TEST_F(SelfUpdate, TheCleanUpModeRemovesOnlyBackups) {
  // Two of these are backups: the plain name and the one ending in digits. The others come close
  // but must stay: letters after "old", another program's name, and a folder.
  for (const char* name : {"bin/mervik.update-old", "bin/mervik.update-old-123", "bin/mervik.update-oldest",
                           "bin/other.update-old", "bin/mervik.update-old-dir/keep"}) {
    ASSERT_TRUE(dir_.write(name, asBytes("x")).has_value()) << name;
  }
  // Started without "--serve-only", so it is expected to exit by itself and no address is read
  // from it.
  auto child = launcher_->start(ChildCommand{exe_, {"--cleanup-update-backup"}, environment()});
  ASSERT_TRUE(child.has_value()) << child.error().text();
  auto status = (*child)->wait(Context::background().withTimeout(60s));
  ASSERT_TRUE(status.has_value()) << status.error().text();
  EXPECT_TRUE(status->success());
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(exe_.parent_path())) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  // No state file is in the list either, so the clean-up mode does not create one.
  EXPECT_EQ(left, (std::vector<std::string>{"mervik", "mervik.update-old-dir", "mervik.update-oldest", "other.update-old"}));
}

}  // namespace
}  // namespace mervik
