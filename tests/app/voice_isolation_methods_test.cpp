/*
 * Calls the voice isolation methods by name with JSON arguments, the way BoundMethods dispatches
 * them, and checks what comes back from a real isolation::Engine on a temporary folder. Arguments
 * go in through BoundMethods, the engine does the work, and its result or error text returns
 * through the same call.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "app/voice_isolation_methods.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"

namespace mervik {
namespace {

// Member order matters: engine is built from dir.path(), so dir must be declared before it.
// Destruction runs in reverse, so the bound methods go first, then the engine they refer to, then
// its folder.
struct Methods {
  explicit Methods(std::function<Result<Service>()> website = [] { return Result<Service>(Service{"http://127.0.0.1:9"}); })
      : engine(isolation::defaultEngineSettings(dir.path())) {
    bindVoiceIsolationMethods(methods, engine, Context::background(), std::move(website));
  }
  Result<boost::json::value> call(const std::string& name, const std::string& args) {
    return methods.call(name, boost::json::parse(args).as_array());
  }
  test::TempDir dir;
  isolation::Engine engine;
  BoundMethods methods;
};

TEST(VoiceIsolationMethods, ForwardToTheEngineWithTheirArguments) {
  Methods m;
  auto status = m.call("VoiceModuleStatus", "[]");
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(serializeJson(*status), R"({"state":"missing","total":)" + std::to_string(m.engine.settings().module.size) +
                                        R"(,"received":0})");
  struct Case {
    const char* method;
    const char* args;
    std::string error;
  };
  // With the right number of arguments the engine's own error comes through; with a wrong number
  // the call is refused with the expected and actual counts.
  const Case cases[] = {
      {"StartVoiceIsolation", R"(["AAAA"])", "Некорректная аудиозапись"},
      {"StartVoiceIsolation", "[]", "expected 1 arguments, got 0"},
      {"ProcessVoiceIsolation", R"([1,"AAA=",false])", "Выделение голоса остановлено"},
      {"ProcessVoiceIsolation", R"([1,"AAAA"])", "expected 3 arguments, got 2"},
  };
  for (const auto& c : cases) {
    auto r = m.call(c.method, c.args);
    ASSERT_FALSE(r) << c.method << " " << c.args;
    EXPECT_EQ(r.error().text(), c.error) << c.method << " " << c.args;
  }
  // No session 7 was ever started, yet stopping it succeeds, with null as the answer.
  auto stop = m.call("StopVoiceIsolation", "[7]");
  ASSERT_TRUE(stop);
  EXPECT_TRUE(stop->is_null());
}

TEST(VoiceIsolationMethods, DownloadsFromTheWebsiteOrSaysWhyNot) {
  Methods broken([] { return Result<Service>(fail("Некорректный адрес сайта Mervik")); });
  auto refused = broken.call("DownloadVoiceModule", "[]");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Некорректный адрес сайта Mervik");

  // Port 9 (discard) has no listener on loopback here: the download starts and then fails.
  Methods m;
  auto started = m.call("DownloadVoiceModule", "[]");
  ASSERT_TRUE(started) << started.error().text();
  EXPECT_EQ(started->as_object().at("state").as_string(), "downloading");
  // The state is read once, without polling, so the failed download must have finished by the time
  // Close returns.
  m.engine.Close();
  EXPECT_EQ(m.engine.moduleStatus().State, "error");
}

}  // namespace
}  // namespace mervik
