/*
 * Calls the voice journal methods by name with JSON arguments, as a bound caller would, and checks
 * what reaches each journal. WebRTC samples are decoded, filtered and appended to a file within
 * the call, so an append error becomes the call's error. Audio samples are filtered and queued on
 * a P2PJournal, here backed by a vector in the fixture. Tests read that vector through
 * audioLines(), which closes the journal first.
 */
#include "app/voice_journals/voice_journal_methods.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "util/json.hpp"
#include "util/time_format.hpp"

namespace mervik::journals {
namespace {

namespace fs = std::filesystem;

// Methods take their arguments as one JSON array, so anything else in a test is a mistake and
// throws.
boost::json::array args(std::string_view text) {
  auto parsed = parseJson(text);
  if (!parsed || !parsed->is_array()) throw std::runtime_error("bad test arguments");
  return parsed->as_array();
}

// Throws on a line that is not a JSON object, so a torn or mixed line fails the test.
std::vector<boost::json::object> lines(const fs::path& file) {
  std::ifstream in(file);
  std::vector<boost::json::object> out;
  for (std::string line; std::getline(in, line);) {
    auto parsed = parseJson(line);
    if (!parsed || !parsed->is_object()) throw std::runtime_error("not a JSON line: " + line);
    out.push_back(parsed->as_object());
  }
  return out;
}

// Binds the methods to a temporary folder and an in-memory journal. The lambdas hold this, so the
// fixture must not be moved or copied.
struct Methods {
  test::TempDir dir;
  fs::path webrtcFile = dir.path() / "Mervik" / "logs" / "voice-webrtc.jsonl";
  // mu and queued stand before journal so that they are destroyed after it: the journal's thread
  // may still use them until its destructor has closed it.
  std::mutex mu;
  std::vector<boost::json::object> queued;  // what reached the direct-voice journal
  std::unique_ptr<P2PJournal> journal = std::make_unique<P2PJournal>([this](const boost::json::object& line) {
    std::lock_guard lock(mu);
    queued.push_back(line);
    return Result<void>{};
  });
  // Read each time the bound callback runs, so a test can take the journal away after binding.
  bool journalExists = true;
  BoundMethods methods;

  explicit Methods(std::string channel, ConfigFolder config = {}) {
    // An empty callback selects the fixture's own folder; a test passes its own to make the folder
    // lookup fail.
    if (!config) config = [this]() -> Result<fs::path> { return dir.path(); };
    bindVoiceJournalMethods(methods, {std::move(channel), std::move(config),
                                      [this] { return journalExists ? journal.get() : nullptr; }});
  }
  // Everything queued so far, written.
  std::vector<boost::json::object> audioLines() {
    // Once closed, the journal drops later records, so this belongs after the last call of a test.
    // The writer is finished by then, which is why queued is read without the lock.
    journal->close();
    return queued;
  }
};

// Only a "local" build keeps the WebRTC journal; elsewhere the method does nothing and succeeds.
TEST(VoiceJournalMethods, TheWebRTCJournalIsKeptOnlyByALocalBuild) {
  struct Case {
    const char* channel;
    bool enabled;
  };
  // The channel is compared exactly: "Local" and an empty channel count as disabled.
  const Case cases[] = {{"local", true}, {"stable", false}, {"beta", false}, {"", false}, {"Local", false}};
  for (const auto& c : cases) {
    Methods m(c.channel);
    auto enabled = m.methods.call("VoiceDiagnosticsEnabled", args("[]"));
    ASSERT_TRUE(enabled.has_value()) << c.channel;
    EXPECT_EQ(*enabled, boost::json::value(c.enabled)) << c.channel;
    auto logged = m.methods.call("LogVoiceDiagnostic", args(R"([{"peer":1,"event":"sample","ice":"checking"}])"));
    ASSERT_TRUE(logged.has_value()) << c.channel << ": " << logged.error().text();
    // The call returns null whether or not a line was written, so only the file tells the two
    // apart.
    EXPECT_TRUE(logged->is_null());
    EXPECT_EQ(fs::exists(m.webrtcFile), c.enabled) << c.channel;
    EXPECT_FALSE(fs::exists(m.dir.path() / "Mervik" / "logs" / "voice-p2p.jsonl"));
  }
}

TEST(VoiceJournalMethods, WebRTCLinesAreVettedAndTimed) {
  Methods m("local");
  // The second sample has an event and an ice value outside the lists, and both become "unknown"
  // while its "udp" stays. In the third the empty ice and the zero error code are left out of the
  // line.
  const char* samples[] = {
      R"([{"peer":1,"event":"iceconnectionstatechange","ice":"checking","localType":"host"}])",
      R"([{"peer":2,"event":"hello","ice":"checking; rm -rf /","relayProtocol":"udp"}])",
      R"([{"peer":3,"event":"sample","ice":"","errorCode":0}])",
  };
  for (const char* sample : samples) {
    auto logged = m.methods.call("LogVoiceDiagnostic", args(sample));
    ASSERT_TRUE(logged.has_value()) << logged.error().text();
  }
  const auto written = lines(m.webrtcFile);
  ASSERT_EQ(written.size(), 3u);
  for (const auto& line : written) {
    ASSERT_FALSE(line.empty());
    // The time is added by the method and comes before the fields of the sample.
    EXPECT_EQ(line.begin()->key(), "time");
    EXPECT_TRUE(parseRfc3339(line.at("time").as_string()).has_value()) << line.at("time");
  }
  EXPECT_EQ(written[0].at("ice"), "checking");
  EXPECT_EQ(written[0].at("event"), "iceconnectionstatechange");
  EXPECT_EQ(written[0].at("localType"), "host");
  EXPECT_EQ(written[1].at("ice"), "unknown");
  EXPECT_EQ(written[1].at("event"), "unknown");
  EXPECT_EQ(written[1].at("relayProtocol"), "udp");
  EXPECT_FALSE(written[2].contains("ice"));
  EXPECT_FALSE(written[2].contains("errorCode"));
  EXPECT_EQ(written[2].at("peer"), 3);
}

TEST(VoiceJournalMethods, AFailedWebRTCAppendIsTheCallsError) {
  // Even a "local" build fails here, because the folder lookup happens inside the call and its
  // error is passed on unchanged.
  Methods m("local", []() -> Result<fs::path> { return fail("no configuration folder"); });
  auto logged = m.methods.call("LogVoiceDiagnostic", args(R"([{"peer":1}])"));
  ASSERT_FALSE(logged.has_value());
  EXPECT_EQ(logged.error().text(), "no configuration folder");
}

TEST(VoiceJournalMethods, AudioSamplesAreVettedThenQueued) {
  Methods m("stable");  // the direct-voice journal is kept whatever the channel
  // Samples 2 and 4 have an event outside the list and are dropped, yet their calls succeed like
  // the others. Sample 3 is kept with its context replaced by "unknown", so two of the four reach
  // the queue.
  const char* samples[] = {
      R"([{"epoch":1,"event":"sample","context":"running","captured":10}])",
      R"([{"epoch":2,"event":"made-up","context":"running"}])",
      R"([{"epoch":3,"event":"capture-error","context":"weird"}])",
      R"([{"epoch":4,"event":"","context":"running"}])",
  };
  for (const char* sample : samples) {
    auto logged = m.methods.call("LogP2PAudioDiagnostic", args(sample));
    ASSERT_TRUE(logged.has_value()) << logged.error().text();
    EXPECT_TRUE(logged->is_null());
  }
  const auto queued = m.audioLines();
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(queued[0].at("audio").at("epoch"), 1u);
  EXPECT_EQ(queued[0].at("audio").at("context"), "running");
  EXPECT_EQ(queued[0].at("audio").at("captured"), 10u);
  EXPECT_EQ(queued[1].at("audio").at("epoch"), 3u);
  EXPECT_EQ(queued[1].at("audio").at("context"), "unknown");
}

TEST(VoiceJournalMethods, WithoutAJournalAudioSamplesAreIgnored) {
  Methods m("local");
  // The callback now gives a null pointer, which the method takes as nothing to write to, not as
  // an error.
  m.journalExists = false;
  auto logged = m.methods.call("LogP2PAudioDiagnostic", args(R"([{"epoch":1,"event":"sample"}])"));
  ASSERT_TRUE(logged.has_value());
  EXPECT_TRUE(logged->is_null());
  EXPECT_TRUE(m.audioLines().empty());
}

TEST(VoiceJournalMethods, MalformedRecordsAreRefused) {
  struct Case {
    const char* method;
    const char* args;
    const char* error;  // how the error text begins
  };
  // Both the number of arguments and the types inside the record are checked. The value 1e10 is a
  // whole number but too large for the 32-bit directPeers. The empty prefix in the last case
  // matches any text, so that case only demands that the call fails.
  const Case cases[] = {
      {"LogVoiceDiagnostic", "[]", "expected 1 arguments"},
      {"LogVoiceDiagnostic", R"(["sample"])", "invalid voice diagnostic"},
      {"LogVoiceDiagnostic", R"([{"peer":-3}])", "invalid voice diagnostic"},
      {"LogVoiceDiagnostic", R"([{"ice":["checking"]}])", "invalid voice diagnostic"},
      {"LogP2PAudioDiagnostic", R"([{"event":"sample"},1])", "expected 1 arguments"},
      {"LogP2PAudioDiagnostic", R"([{"event":"sample","directPeers":1e10}])", "invalid audio diagnostic"},
      {"VoiceDiagnosticsEnabled", "[1]", ""},
  };
  // One fixture serves all the cases, so the two checks after the loop cover each refused call at
  // once.
  Methods m("local");
  for (const auto& c : cases) {
    auto called = m.methods.call(c.method, args(c.args));
    ASSERT_FALSE(called.has_value()) << c.method << c.args;
    EXPECT_TRUE(called.error().text().starts_with(c.error)) << c.method << c.args << ": " << called.error().text();
  }
  EXPECT_FALSE(fs::exists(m.webrtcFile));
  EXPECT_TRUE(m.audioLines().empty());
}

}  // namespace
}  // namespace mervik::journals
