#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <condition_variable>
#include <mutex>
#include <numbers>
#include <thread>
#include <vector>

#include "isolation/engine.hpp"
#include "isolation/pcm.hpp"
#include "tests/isolation/module_fixture.hpp"
#include "tests/isolation/zip_fixture.hpp"
#include "util/json.hpp"

namespace mervik::isolation {
namespace {

using test::TempDir;

// An engine over one built module variant already in place.
struct Fixture {
  explicit Fixture(const std::string& variant = "good")
      : archive(test::readAll(test::builtModule(variant))), settings(test::settingsFor(dir, archive)) {
    test::placeModule(settings, archive);
  }
  TempDir dir;
  std::string archive;
  EngineSettings settings;
};

std::vector<float> decoded(const std::string& text) {
  auto r = decodePCM(text, 0, 1 << 20);
  EXPECT_TRUE(r);
  return r.value_or(std::vector<float>{});
}

TEST(Engine, CleansBlocksOfAStreamUntilItStops) {
  Fixture f;
  Engine engine(f.settings);
  EXPECT_EQ(engine.moduleStatus().State, "ready");
  EXPECT_FALSE(engine.runtimeLoaded()) << "the library is loaded on the first Start only";

  auto id = engine.Start(test::voiceSample());
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(*id, 1);
  ASSERT_TRUE(engine.runtimeLoaded());
  const auto folder = engine.runtimeFolder();
  EXPECT_TRUE(folder.filename().string().starts_with("Mervik-voice-"));
  EXPECT_EQ(folder.parent_path(), f.settings.tempRoot);

  // The module holds back its first 16 kHz samples: a tiny block gives nothing yet, no error.
  auto tiny = engine.Process(*id, test::noisyBlock(3, 1), false);
  ASSERT_TRUE(tiny) << tiny.error().text();
  EXPECT_EQ(*tiny, "");
  std::size_t in = 3, out = 0;
  for (std::uint32_t i = 0; i < 20; ++i) {
    auto cleaned = engine.Process(*id, test::noisyBlock(3'072, 10 + i), i == 5);
    ASSERT_TRUE(cleaned) << cleaned.error().text();
    const auto samples = decoded(*cleaned);
    EXPECT_LE(samples.size(), 3'072u / 3 + 512);
    out += samples.size();
    in += 3'072;
  }
  EXPECT_GT(out, 0u);
  EXPECT_LE(out, in / 3);

  engine.Stop(*id);
  auto after = engine.Process(*id, test::noisyBlock(3'072, 99), false);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().text(), "Выделение голоса остановлено");
  engine.Stop(*id);  // an unknown id does nothing
  EXPECT_TRUE(engine.runtimeLoaded()) << "the runtime stays until Close";

  auto second = engine.Start(test::voiceSample(2));
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, 2) << "ids are never reused";

  engine.Close();
  EXPECT_FALSE(engine.runtimeLoaded());
  EXPECT_FALSE(std::filesystem::exists(folder)) << "Close deletes the unpack folder";
  auto closed = engine.Start(test::voiceSample());
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text(), "Приложение закрыто");
  auto download = engine.DownloadModule(Context::background(), "http://127.0.0.1:9/x");
  ASSERT_FALSE(download);
  EXPECT_EQ(download.error().text(), "Приложение закрыто");
}

TEST(Engine, RefusesBadInputBeforeTouchingTheLibrary) {
  Fixture f;
  Engine engine(f.settings);
  struct Case {
    const char* name;
    std::string sample;
    const char* error;
  };
  const Case cases[] = {
      {"47,999 samples", encodePCM(std::vector<float>(47'999, 0.1f)), "Некорректная аудиозапись"},
      {"96,001 samples", encodePCM(std::vector<float>(96'001, 0.1f)), "Слишком длинная аудиозапись"},
      {"too long a text", std::string(256'001, 'A'), "Слишком длинная аудиозапись"},
  };
  for (const auto& c : cases) {
    auto r = engine.Start(c.sample);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.error) << c.name;
  }
  EXPECT_FALSE(engine.runtimeLoaded());

  auto id = engine.Start(test::voiceSample());
  ASSERT_TRUE(id);
  const std::pair<std::string, const char*> blocks[] = {
      {"", "Некорректная аудиозапись"},
      {encodePCM(std::vector<float>(9'601, 0.f)), "Слишком длинная аудиозапись"},
      {"AAA", "Некорректная аудиозапись"},
      {std::string(25'601, 'A'), "Слишком длинная аудиозапись"},
  };
  for (const auto& [block, error] : blocks) {
    auto r = engine.Process(*id, block, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), error);
  }
  EXPECT_TRUE(engine.Process(*id, encodePCM(std::vector<float>(9'600, 0.f)), false));
  auto unknown = engine.Process(*id + 1, test::noisyBlock(10, 1), false);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "Выделение голоса остановлено");
}

TEST(Engine, AFifthStreamWaitsForOneToStop) {
  Fixture f;
  Engine engine(f.settings);
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 4; ++i) {
    auto id = engine.Start(test::voiceSample(static_cast<std::uint32_t>(i)));
    ASSERT_TRUE(id) << id.error().text();
    ids.push_back(*id);
  }
  auto fifth = engine.Start(test::voiceSample());
  ASSERT_FALSE(fifth);
  EXPECT_EQ(fifth.error().text(), "Дождитесь завершения предыдущей проверки голоса");
  engine.Stop(ids[1]);
  auto again = engine.Start(test::voiceSample());
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, 5);
}

TEST(Engine, MapsTheLibrarysFailuresToTheirMessages) {
  struct Case {
    const char* variant;
    const char* startError;    // nullptr: Start succeeds
    const char* processError;  // with a successful Start
    bool loaded;               // whether the runtime stays loaded
  };
  const Case cases[] = {
      {"null_denoiser", "Не удалось загрузить модель выделения голоса", nullptr, true},
      {"failing_sample", "Не удалось распознать образец. Запишите голос ещё раз", nullptr, true},
      {"missing_symbol", "Не удалось загрузить модель выделения голоса", nullptr, false},
      {"wrong_rate", nullptr, "Некорректный ответ модели выделения голоса", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variant);
    Fixture f(c.variant);
    Engine engine(f.settings);
    auto id = engine.Start(test::voiceSample());
    EXPECT_EQ(engine.runtimeLoaded(), c.loaded);
    if (!c.loaded) {
      EXPECT_TRUE(test::leftovers(f.settings.tempRoot).empty()) << "a failed load leaves no folder";
    }
    if (c.startError) {
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error().text(), c.startError);
      continue;
    }
    ASSERT_TRUE(id) << id.error().text();
    auto r = engine.Process(*id, test::noisyBlock(3'072, 1), false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.processError);
  }
}

TEST(Engine, ATemporaryFolderThatCannotBeMadeFailsTheLoadAndTheNextStartTriesAgain) {
  Fixture f;
  auto settings = f.settings;
  settings.tempRoot = f.dir.path() / "no such folder";
  Engine engine(settings);
  auto r = engine.Start(test::voiceSample());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Не удалось загрузить модель выделения голоса");
  EXPECT_FALSE(engine.runtimeLoaded());
  std::filesystem::create_directories(settings.tempRoot);
  auto again = engine.Start(test::voiceSample());
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_TRUE(engine.runtimeLoaded());
}

TEST(Engine, NeverLoadsAMissingOrDamagedModule) {
  Fixture f;
  const auto file = f.settings.module.folder / f.settings.module.archiveName;
  std::filesystem::remove(file);
  Engine engine(f.settings);
  auto status = engine.moduleStatus();
  EXPECT_EQ(status.State, "missing");
  EXPECT_EQ(status.Total, f.settings.module.size);
  EXPECT_EQ(status.Received, 0);
  auto missing = engine.Start(test::voiceSample());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "Скачайте модуль распознавания голоса в настройках голоса");

  std::string damaged = f.archive;
  damaged[damaged.size() / 3] ^= 0x01;
  test::placeModule(f.settings, damaged);
  status = engine.moduleStatus();
  EXPECT_EQ(status.State, "error");
  EXPECT_EQ(status.Error, "Модуль повреждён. Скачайте его заново в настройках голоса");
  EXPECT_EQ(serializeJson(status.toJson()),
            R"({"state":"error","total":)" + std::to_string(f.settings.module.size) +
                R"(,"received":0,"error":"Модуль повреждён. Скачайте его заново в настройках голоса"})");
  auto start = engine.Start(test::voiceSample());
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().text(), "Модуль повреждён. Скачайте его заново в настройках голоса");
  EXPECT_FALSE(engine.runtimeLoaded());

  // The good file back in place: ready again, and it loads.
  test::placeModule(f.settings, f.archive);
  status = engine.moduleStatus();
  EXPECT_EQ(status.State, "ready");
  EXPECT_EQ(status.Received, status.Total);
  EXPECT_EQ(serializeJson(status.toJson()).find("error"), std::string::npos);
  EXPECT_TRUE(engine.Start(test::voiceSample()));
}

TEST(Engine, RefusesAnArchiveThatBreaksTheUnpackingRules) {
  TempDir scratch;
  const std::string good = test::readAll(test::builtModule("good"));
  // The real module's files, with one entry placed in a folder.
  const std::string library = MERVIK_VOICE_MODULE_LIBRARY;
  std::vector<test::ZipEntry> entries{{"lib/" + library, "not really a library"},
                                      {kEnrollModel, "x"},
                                      {kChunkModel, "y"}};
  const std::string archive = test::makeZip(scratch, entries);
  TempDir dir;
  auto settings = test::settingsFor(dir, archive);  // size and digest match: only the rules refuse it
  test::placeModule(settings, archive);
  Engine engine(settings);
  EXPECT_EQ(engine.moduleStatus().State, "ready");
  auto r = engine.Start(test::voiceSample());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "invalid model archive");
  EXPECT_FALSE(engine.runtimeLoaded());
  EXPECT_TRUE(test::leftovers(settings.tempRoot).empty());
}

// Power of the kToneHz component of `x` at `rate` against the power of everything else.
double snrDb(const std::vector<float>& x, double rate) {
  double c = 0, s = 0, total = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double phase = 2 * std::numbers::pi * test::kToneHz * static_cast<double>(i) / rate;
    c += x[i] * std::cos(phase);
    s += x[i] * std::sin(phase);
    total += static_cast<double>(x[i]) * x[i];
  }
  const double n = static_cast<double>(x.size());
  const double tone = 2 * (c * c + s * s) / (n * n);  // mean power of the fitted sinusoid
  const double rest = total / n - tone;
  return 10 * std::log10(tone / rest);
}

TEST(Engine, TheGateRaisesTheSignalToNoiseRatioOfAToneInNoise) {
  Fixture f;
  Engine engine(f.settings);
  auto id = engine.Start(test::voiceSample());
  ASSERT_TRUE(id) << id.error().text();
  std::vector<float> input, output;
  for (std::uint32_t i = 0; i < 40; ++i) {
    const std::string block = test::noisyBlock(3'072, 1000 + i);
    const auto samples = decoded(block);
    input.insert(input.end(), samples.begin(), samples.end());
    auto cleaned = engine.Process(*id, block, false);
    ASSERT_TRUE(cleaned) << cleaned.error().text();
    const auto out = decoded(*cleaned);
    output.insert(output.end(), out.begin(), out.end());
  }
  ASSERT_GT(output.size(), 16'000u);
  // Past the start-up of the filters.
  output.erase(output.begin(), output.begin() + 4'000);
  // The best a 16 kHz output could do by dropping the band above 8 kHz alone.
  const double bandLimited = snrDb(input, 48'000) + 10 * std::log10(3.0);
  const double cleaned = snrDb(output, 16'000);
  std::printf("SNR: input (band-limited) %.1f dB, output %.1f dB\n", bandLimited, cleaned);
  EXPECT_GT(cleaned, bandLimited + 10) << "input (band-limited) " << bandLimited << " dB, output " << cleaned << " dB";
}

TEST(Engine, StreamsRunConcurrentlyAndCloseWaitsForThem) {
  Fixture f;
  Engine engine(f.settings);
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 4; ++i) {
    auto id = engine.Start(test::voiceSample(static_cast<std::uint32_t>(i)));
    ASSERT_TRUE(id);
    ids.push_back(*id);
  }
  const auto folder = engine.runtimeFolder();
  std::mutex mu;
  std::condition_variable cv;
  int working = 0;  // streams that processed at least one block
  std::atomic<int> unexpected{0};
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < ids.size(); ++t) {
    threads.emplace_back([&, t] {
      bool counted = false;
      const std::string block = test::noisyBlock(960, static_cast<std::uint32_t>(t));
      // Bounded: Close ends the loop long before, stopping every stream.
      for (int i = 0; i < 100'000; ++i) {
        auto r = engine.Process(ids[t], block, i % 50 == 0);
        if (!r) {
          if (r.error().text() != "Выделение голоса остановлено") ++unexpected;
          break;
        }
        if (!counted) {
          counted = true;
          std::lock_guard lock(mu);
          ++working;
          cv.notify_all();
        }
      }
    });
  }
  // Start and Stop race the running streams as well.
  threads.emplace_back([&] {
    for (int i = 0; i < 20; ++i) {
      auto id = engine.Start(test::voiceSample(50));
      if (id) engine.Stop(*id);
      else if (id.error().text() != "Дождитесь завершения предыдущей проверки голоса" &&
               id.error().text() != "Приложение закрыто") ++unexpected;
    }
  });
  bool allWorking = false;
  {
    std::unique_lock lock(mu);
    allWorking = cv.wait_for(lock, std::chrono::seconds(30), [&] { return working == 4; });
  }
  // One stream stopped while its thread is in the middle of processing it, then everything.
  engine.Stop(ids[0]);
  engine.Close();
  for (auto& t : threads) t.join();
  EXPECT_TRUE(allWorking) << "every stream processed blocks before Close";
  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_FALSE(engine.runtimeLoaded());
  EXPECT_FALSE(std::filesystem::exists(folder));
}

}  // namespace
}  // namespace mervik::isolation
