/*
 * Follows a WebRTC diagnostic from the page's JSON to the written line. VoiceDiagnostic::fromJson
 * checks types and ranges, allowedWebRTCRecord replaces texts outside its lists, and toJson puts
 * the given time first and leaves out empty texts and a zero error code. Unlike an audio record,
 * one with an unknown event is kept, with the event rewritten. The helpers throw on input that a
 * test expects to be good.
 */
#include "app/voice_journals/webrtc_diagnostic.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "util/json.hpp"

namespace mervik::journals {
namespace {

boost::json::value json(std::string_view text) {
  auto parsed = parseJson(text);
  if (!parsed) throw std::runtime_error(parsed.error().text());
  return *parsed;
}

// For input that must decode; tests of refused input call fromJson themselves and look at the
// error.
VoiceDiagnostic decoded(std::string_view text) {
  auto record = VoiceDiagnostic::fromJson(json(text));
  if (!record) throw std::runtime_error(record.error().text());
  return *record;
}

TEST(WebRTCDiagnostic, LineHasTimeFirstThenEveryFieldInOrder) {
  // The keys are in the reverse of the written order and "extra" is unknown, so the line's order
  // can only come from the record. The counters 17 to 26 are all different, which exposes two
  // fields written in each other's place.
  const auto record = decoded(R"({
    "errorCode": 701, "audioReceived": 26, "audioSent": 25, "repliesSent": 24, "checksReceived": 23,
    "repliesReceived": 22, "checksSent": 21, "succeeded": 20, "pairs": 19, "remoteCandidates": 18,
    "localCandidates": 17, "relayProtocol": "udp", "protocol": "tcp", "remoteType": "srflx",
    "localType": "host", "nominated": true, "selected": true, "dtls": "connected",
    "connection": "connecting", "ice": "checking", "gathering": "complete", "signaling": "stable",
    "stats": true, "elapsedMs": 4000000000, "event": "sample", "peer": 4294967295, "extra": [1, 2]})");
  EXPECT_EQ(serializeJson(record.toJson("2027-01-03T14:29:14.5+03:00")),
            R"({"time":"2027-01-03T14:29:14.5+03:00","peer":4294967295,"event":"sample","elapsedMs":4000000000,)"
            R"("stats":true,"signaling":"stable","gathering":"complete","ice":"checking","connection":"connecting",)"
            R"("dtls":"connected","selected":true,"nominated":true,"localType":"host","remoteType":"srflx",)"
            R"("protocol":"tcp","relayProtocol":"udp","localCandidates":17,"remoteCandidates":18,"pairs":19,)"
            R"("succeeded":20,"checksSent":21,"repliesReceived":22,"checksReceived":23,"repliesSent":24,)"
            R"("audioSent":25,"audioReceived":26,"errorCode":701})");
}

TEST(WebRTCDiagnostic, EmptyTextsAndZeroErrorCodeAreLeftOut) {
  // Nine texts and the error code are missing from the line. The event stays even when empty, and
  // so do zero counters and false flags. A null "dtls" ends up like an empty one.
  EXPECT_EQ(serializeJson(decoded(R"({"peer": 2, "ice": "", "dtls": null})").toJson("t")),
            R"({"time":"t","peer":2,"event":"","elapsedMs":0,"stats":false,"selected":false,"nominated":false,)"
            R"("localCandidates":0,"remoteCandidates":0,"pairs":0,"succeeded":0,"checksSent":0,)"
            R"("repliesReceived":0,"checksReceived":0,"repliesSent":0,"audioSent":0,"audioReceived":0})");
}

// Each of the ten texts goes through the same list: known values stay, empty stays (and is
// then left out of the line), anything else becomes "unknown".
TEST(WebRTCDiagnostic, TextsOutsideTheListBecomeUnknown) {
  struct Case {
    const char* key;
    std::string in;
    std::optional<std::string> written;  // nullopt: left out of the line
  };
  // Matching is exact, so a capital letter or a trailing space is enough to turn a value into
  // "unknown". The literal "unknown" comes out unchanged. Length and control characters need no
  // rule of their own, because such texts are simply not in the list.
  const Case cases[] = {
      {"ice", "checking", "checking"},
      {"ice", "Checking", "unknown"},
      {"ice", "checking ", "unknown"},
      {"ice", "", std::nullopt},
      {"ice", "unknown", "unknown"},
      {"signaling", "have-remote-pranswer", "have-remote-pranswer"},
      {"signaling", "<script>alert(1)</script>", "unknown"},
      {"gathering", "gathering", "gathering"},
      {"connection", "disconnected", "disconnected"},
      {"connection", "line\nbreak", "unknown"},
      {"dtls", "failed", "failed"},
      {"dtls", std::string(100000, 'x'), "unknown"},
      {"localType", "prflx", "prflx"},
      {"remoteType", "relay", "relay"},
      {"remoteType", "192.0.2.1", "unknown"},
      {"protocol", "udp", "udp"},
      {"relayProtocol", "tls", "tls"},
      {"relayProtocol", "quic", "unknown"},
      {"event", "iceconnectionstatechange", "iceconnectionstatechange"},
      {"event", "icecandidateerror", "icecandidateerror"},
      {"event", "started", "unknown"},  // an audio event, not a WebRTC one
      {"event", "", ""},                // the event is never left out
  };
  for (const auto& c : cases) {
    boost::json::object in;
    // Only the tested key is set; the other fields keep their defaults, so the result depends on
    // this one value.
    in[c.key] = c.in;
    auto record = VoiceDiagnostic::fromJson(in);
    ASSERT_TRUE(record.has_value()) << c.key;
    // Filtering comes before writing, in the order the journal needs: toJson() by itself writes
    // whatever text the record holds.
    const auto line = allowedWebRTCRecord(*record).toJson("t");
    const auto* written = line.if_contains(c.key);
    // A missing key and an empty string are different results: an empty ice is left out, while an
    // empty event is written as "".
    if (!c.written) {
      EXPECT_EQ(written, nullptr) << c.key << " " << c.in.substr(0, 40);
    } else {
      // Stops the test on a missing key, since the next line reads through the pointer. The
      // message shows at most 40 characters, which keeps the 100,000-character case readable.
      ASSERT_NE(written, nullptr) << c.key << " " << c.in.substr(0, 40);
      EXPECT_EQ(*written, boost::json::value(*c.written)) << c.key << " " << c.in.substr(0, 40);
    }
  }
}

TEST(WebRTCDiagnostic, DecodingKeepsTheFieldTypes) {
  struct Case {
    const char* in;
    bool accepted;
  };
  // Each number has to be whole and fit its field. The error code stops at 65535 and the peer at
  // 4294967295, while checksSent takes the full 64 bits. Thus 3.0 and 1e15 pass, 1.5 is not whole,
  // and 1e20 is above the 64-bit maximum of about 1.8e19. Strings are not converted, so "3" is
  // refused for pairs.
  const Case cases[] = {
      {R"({})", true},
      {R"({"PEER": 3, "Ice": "new"})", true},  // names are matched regardless of case
      {R"({"peer": 4294967295, "errorCode": 65535, "checksSent": 18446744073709551615})", true},
      {R"({"peer": 3.0, "elapsedMs": 1e15})", true},  // the page's numbers are doubles
      {R"({"peer": null, "ice": null, "stats": null})", true},
      {R"([])", false},
      {R"("sample")", false},
      {R"({"peer": -1})", false},
      {R"({"peer": 4294967296})", false},
      {R"({"errorCode": 65536})", false},
      {R"({"elapsedMs": 1.5})", false},
      {R"({"elapsedMs": 1e20})", false},
      {R"({"checksSent": -0.5})", false},
      {R"({"ice": 5})", false},
      {R"({"stats": "yes"})", false},
      {R"({"pairs": "3"})", false},
      {R"({"event": {"x": 1}})", false},
  };
  for (const auto& c : cases) {
    auto record = VoiceDiagnostic::fromJson(json(c.in));
    EXPECT_EQ(record.has_value(), c.accepted) << c.in;
    if (!record) {
      EXPECT_TRUE(record.error().text().starts_with("invalid voice diagnostic")) << record.error().text();
    }
  }
  // Confirms that keys in another case fill the right fields and that 3.0 is stored as the integer
  // 3.
  EXPECT_EQ(decoded(R"({"PEER": 3, "Ice": "new"})").ICE, "new");
  EXPECT_EQ(decoded(R"({"peer": 3.0})").Peer, 3u);
}

}  // namespace
}  // namespace mervik::journals
