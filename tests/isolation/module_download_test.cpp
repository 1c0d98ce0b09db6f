/*
 * Runs the engine's module download against a local development server whose archive answer is
 * switched by a control request. A test takes settings with the expected size and digest, starts a
 * download that goes on in the background, polls until it settles, and then checks the state, the
 * folder and what Start does. Size and digest are judged while downloading, but the rules for
 * archive entries only when the module is started. A damaged download therefore ends in "error",
 * whereas a forbidden archive with a matching digest becomes "ready" and fails in Start.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "isolation/engine.hpp"
#include "tests/devserver/devserver_fixture.hpp"
#include "tests/isolation/module_fixture.hpp"

namespace mervik::isolation {
namespace {

using test::TempDir;
using namespace std::chrono_literals;

class ModuleDownloadTest : public test::DevServerFixture {
 protected:
  // Switches what the website serves; gives the size and digest of it.
  std::pair<std::int64_t, std::string> serve(const std::string& mode) {
    auto answer = http().post("/control/modules", {{"mode", mode}});
    EXPECT_EQ(answer.status, 200) << answer.body;
    auto o = answer.object();
    // A size that is absent or no integer becomes -1, which cannot match a real archive.
    return {o["size"].is_int64() ? o["size"].as_int64() : -1, test::str(o, "digest")};
  }

  std::string url() { return server().origin() + "/assets/modules/" + MERVIK_VOICE_MODULE_ARCHIVE; }

  // Polls until the download has ended (bounded).
  static ModuleStatus settled(Engine& engine) {
    // After 30 s the last status is returned even if it is still "downloading", so the caller's
    // state check fails instead of the test hanging.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      auto status = engine.moduleStatus();
      if (status.State != "downloading" || std::chrono::steady_clock::now() > deadline) return status;
      std::this_thread::sleep_for(5ms);
    }
  }

  // Nothing under the final name and no temporary file left.
  static void expectNothingPlaced(const EngineSettings& s) {
    EXPECT_FALSE(std::filesystem::exists(s.module.folder / s.module.archiveName));
    // A download can fail before the folder exists, and listing a folder that does not exist would
    // throw.
    if (std::filesystem::exists(s.module.folder)) {
      EXPECT_TRUE(test::leftovers(s.module.folder).empty());
    }
  }

  TempDir dir_;
  // Read anew for each test; settingsFor takes the expected size and digest from these bytes.
  const std::string built_ = test::readAll(test::builtModule("good"));
};

TEST_F(ModuleDownloadTest, DownloadsChecksAndLoadsTheModuleEndToEnd) {
  auto settings = test::settingsFor(dir_, built_);
  Engine engine(settings);
  EXPECT_EQ(engine.moduleStatus().State, "missing");
  auto started = engine.DownloadModule(Context::background(), url());
  ASSERT_TRUE(started);
  EXPECT_EQ(started->State, "downloading");
  EXPECT_EQ(started->Total, settings.module.size);
  auto done = settled(engine);
  ASSERT_EQ(done.State, "ready") << done.Error;
  EXPECT_EQ(done.Received, settings.module.size);
  EXPECT_EQ(test::readAll(settings.module.folder / settings.module.archiveName), built_);
  // Exactly one name is expected, so a temporary download file left beside the archive would fail
  // the comparison.
  EXPECT_EQ(test::leftovers(settings.module.folder), std::vector<std::string>{settings.module.archiveName});
  EXPECT_EQ(std::filesystem::status(settings.module.folder).permissions(), std::filesystem::perms::owner_all);

  // The answer is "ready" at once, without passing through "downloading" again.
  auto again = engine.DownloadModule(Context::background(), url());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->State, "ready") << "a ready module is not downloaded again";

  auto id = engine.Start(test::voiceSample());
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_TRUE(engine.Process(*id, test::noisyBlock(3'072, 1), false));
}

TEST_F(ModuleDownloadTest, RefusesEveryBadDownloadWithItsMessage) {
  struct Case {
    const char* mode;
    const char* error;
    bool prefix;  // the message goes on with the cause
  };
  const Case cases[] = {
      {"wrong-size", "Размер модуля на сайте не совпадает с ожидаемым", false},
      {"wrong-digest", "Загруженный модуль не прошёл проверку целостности", false},
      {"truncated", "Загрузка модуля прервана: ", true},
      {"missing", "Сайт Mervik вернул ошибку HTTP 404", false},
      {"redirect", "Сайт Mervik вернул ошибку HTTP 302", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    serve(c.mode);
    // Each case needs its own folder: the loop body ends with a module in place, and in a shared
    // folder the next case would find it ready and download nothing.
    TempDir dir;
    auto settings = test::settingsFor(dir, built_);
    Engine engine(settings);
    ASSERT_TRUE(engine.DownloadModule(Context::background(), url()));
    auto done = settled(engine);
    EXPECT_EQ(done.State, "error");
    if (c.prefix) {
      EXPECT_TRUE(done.Error.starts_with(c.error)) << done.Error;
      // The message must be longer than the prefix, so a cause has to follow the colon.
      EXPECT_GT(done.Error.size(), std::string_view(c.error).size());
    } else {
      EXPECT_EQ(done.Error, c.error);
    }
    expectNothingPlaced(settings);
    // The message stays until the next attempt, which succeeds once the site is right again.
    EXPECT_EQ(engine.moduleStatus().Error, done.Error);
    // Without a module in place Start fails and the runtime library stays unloaded.
    auto start = engine.Start(test::voiceSample());
    ASSERT_FALSE(start);
    EXPECT_FALSE(engine.runtimeLoaded());
    // The same engine is used again, which shows that a failed download does not block a later
    // one.
    serve("normal");
    ASSERT_TRUE(engine.DownloadModule(Context::background(), url()));
    EXPECT_EQ(settled(engine).State, "ready");
  }
}

TEST_F(ModuleDownloadTest, ASiteThatCannotBeReachedOrDoesNotAnswer) {
  // A port nobody listens on: the server stopped after taking one.
  std::string deadUrl;
  {
    devserver::DevServer stopped(devserver::DevServerOptions{}, WebListenerOptions{});
    ASSERT_TRUE(stopped.start());
    deadUrl = stopped.origin() + "/assets/modules/" + MERVIK_VOICE_MODULE_ARCHIVE;
    stopped.stop();
  }
  auto settings = test::settingsFor(dir_, built_);
  {
    // This engine ends with its scope, before the time limit is changed and a second engine is
    // made from the same settings.
    Engine engine(settings);
    ASSERT_TRUE(engine.DownloadModule(Context::background(), deadUrl));
    auto done = settled(engine);
    EXPECT_EQ(done.State, "error");
    EXPECT_EQ(done.Error, "Не удалось подключиться к сайту Mervik. Проверьте соединение");
  }
  serve("stall");
  // Far below the 30 s that settled() waits, so the stalled transfer ends by its own limit and not
  // by the polling bound.
  settings.module.timeLimit = 300ms;
  Engine engine(settings);
  ASSERT_TRUE(engine.DownloadModule(Context::background(), url()));
  auto done = settled(engine);
  EXPECT_EQ(done.State, "error");
  EXPECT_EQ(done.Error, "Не удалось подключиться к сайту Mervik. Проверьте соединение");
  expectNothingPlaced(settings);
}

TEST_F(ModuleDownloadTest, ARunningDownloadIsReportedNotRepeatedAndCloseEndsIt) {
  serve("stall");
  auto settings = test::settingsFor(dir_, built_);
  Engine engine(settings);
  auto first = engine.DownloadModule(Context::background(), url());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->State, "downloading");
  // The first download is stalled and cannot have finished, so this call meets it while it is
  // running.
  auto second = engine.DownloadModule(Context::background(), url());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->State, "downloading");
  EXPECT_EQ(engine.moduleStatus().State, "downloading");
  engine.Close();  // cancels the download and waits for its task
  // The status can still be read after Close, and the cancelled download counts as failed.
  EXPECT_EQ(engine.moduleStatus().State, "error");
  expectNothingPlaced(settings);
}

TEST_F(ModuleDownloadTest, ArchivesThatBreakTheUnpackingRulesAreNeverLoaded) {
  for (const char* mode : {"folder", "dotdot", "duplicate", "symlink"}) {
    SCOPED_TRACE(mode);
    auto [size, digest] = serve(mode);
    TempDir dir;
    auto settings = test::settingsFor(dir, built_);
    // The site's archive is the expected one: only the rules stand in its way.
    settings.module.size = size;
    // With the size and digest of the forbidden archive as the expected ones, the download itself
    // has no reason to refuse it.
    settings.module.digest = digest;
    Engine engine(settings);
    ASSERT_TRUE(engine.DownloadModule(Context::background(), url()));
    auto done = settled(engine);
    ASSERT_EQ(done.State, "ready") << done.Error;
    auto start = engine.Start(test::voiceSample());
    ASSERT_FALSE(start);
    EXPECT_EQ(start.error().text(), "invalid model archive");
    EXPECT_FALSE(engine.runtimeLoaded());
    // A refused archive must leave no unpack folder behind.
    EXPECT_TRUE(test::leftovers(settings.tempRoot).empty());
  }
}

TEST_F(ModuleDownloadTest, TheArchiveIsServedInRanges) {
  auto whole = http().get("/assets/modules/" + std::string(MERVIK_VOICE_MODULE_ARCHIVE));
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, built_);
  // Both ends of an HTTP byte range are included, so 10-19 means ten bytes, the same as substr(10,
  // 10).
  auto part = http().get("/assets/modules/" + std::string(MERVIK_VOICE_MODULE_ARCHIVE), HttpHeaders{{"Range", "bytes=10-19"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, built_.substr(10, 10));
  EXPECT_EQ(part.headers.get("Content-Range").value_or(""), "bytes 10-19/" + std::to_string(built_.size()));
  EXPECT_EQ(http().get("/assets/modules/other.zip").status, 404);
}

}  // namespace
}  // namespace mervik::isolation
