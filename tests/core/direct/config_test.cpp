/*
 * Pins the JSON forms that the direct path reads and writes, comparing in memory without a
 * transport or socket. Text goes through parseConfig, which yields either a Config or an error,
 * and a Config or Stats goes back to text through toJson and serializeJson. Encoded text is
 * compared as a whole string, so field order and spacing count as much as names and values. The
 * tests share only one key, held both as base64 and as raw bytes.
 */
#include "core/direct/config.hpp"

#include <gtest/gtest.h>

#include "core/direct/stats.hpp"
#include "util/json.hpp"

namespace mervik::direct {
namespace {

// Must stay the encoding of what bytes0To31 returns: the tests put this text into the JSON and
// compare the decoded key with those bytes. 32 bytes are ten groups of three and two left over,
// hence 44 characters with one "=" at the end.
const std::string kKey32 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";  // bytes 0..31

Bytes bytes0To31() {
  Bytes out;
  for (int i = 0; i < 32; ++i) out.push_back(static_cast<std::uint8_t>(i));
  return out;
}

// A member the parser does not know is skipped whatever its type, here an array. A peer whose key
// is null is still kept as an entry, with key and address both empty.
TEST(DirectConfig, DecodesTheServersObject) {
  const std::string text = R"({"id":"0123456789abcdef01234567","key":")" + kKey32 +
                           R"(","server":"127.0.0.1:4000","ticket":"AQID","unknown":[1],)"
                           R"("peers":{"aaaaaaaaaaaaaaaaaaaaaaaa":{"key":")" + kKey32 +
                           R"(","address":"127.0.0.1:5000"},"bbbbbbbbbbbbbbbbbbbbbbbb":{"key":null}}})";
  Result<Config> config = parseConfig(text);
  // Has to be an ASSERT: the lines below dereference the result, which holds no Config after an
  // error.
  ASSERT_TRUE(config) << config.error().text();
  EXPECT_EQ(config->ID, "0123456789abcdef01234567");
  EXPECT_EQ(config->Key, bytes0To31());
  EXPECT_EQ(config->Server, "127.0.0.1:4000");
  EXPECT_EQ(config->Ticket, (Bytes{1, 2, 3}));
  ASSERT_EQ(config->Peers.size(), 2u);
  EXPECT_EQ(config->Peers.at("aaaaaaaaaaaaaaaaaaaaaaaa").Key, bytes0To31());
  EXPECT_EQ(config->Peers.at("aaaaaaaaaaaaaaaaaaaaaaaa").Address, "127.0.0.1:5000");
  EXPECT_TRUE(config->Peers.at("bbbbbbbbbbbbbbbbbbbbbbbb").Key.empty());
  EXPECT_TRUE(config->Peers.at("bbbbbbbbbbbbbbbbbbbbbbbb").Address.empty());
}

// "ID" and "Id" both match id, so the later "second" replaces "first". A null for peers or ticket
// is accepted and leaves the field empty, whereas a value of a wrong type is an error.
TEST(DirectConfig, MatchesNamesWithoutLetterCaseAndTheLastMatchWins) {
  Result<Config> config = parseConfig(R"({"ID":"first","Id":"second","SERVER":"x","Peers":null,"ticket":null})");
  ASSERT_TRUE(config) << config.error().text();
  EXPECT_EQ(config->ID, "second");
  EXPECT_EQ(config->Server, "x");
  EXPECT_TRUE(config->Peers.empty());
  EXPECT_TRUE(config->Ticket.empty());
}

TEST(DirectConfig, RefusesWrongTypesAndBadBase64) {
  // Each text has one fault, so a failure points at one check. "AQI" would be the bytes 1 and 2 if
  // written "AQI=", and the last text lacks its closing brace.
  const char* cases[] = {
      R"([])",
      R"("direct")",
      R"({"id":12})",
      R"({"key":"not base64!"})",
      R"({"key":"AQI"})",  // padding missing
      R"({"ticket":[1,2]})",
      R"({"server":true})",
      R"({"peers":[]})",
      R"({"peers":{"aaaaaaaaaaaaaaaaaaaaaaaa":"key"}})",
      R"({"peers":{"aaaaaaaaaaaaaaaaaaaaaaaa":{"address":5}}})",
      R"({"peers":{"aaaaaaaaaaaaaaaaaaaaaaaa":{"key":"%%%%"}}})",
      R"({"id":"a")",
  };
  for (const char* text : cases) {
    EXPECT_FALSE(parseConfig(std::string_view(text))) << text;
  }
}

// Server, ticket and the peer's address are empty at first and must not appear in the text, not
// even as "". Filled in afterwards, the same three must survive encoding and parsing.
TEST(DirectConfig, EncodesWithEmptyOptionalFieldsLeftOut) {
  Config config;
  config.ID = "0123456789abcdef01234567";
  config.Key = bytes0To31();
  config.Peers["aaaaaaaaaaaaaaaaaaaaaaaa"] = PeerInfo{bytes0To31(), ""};
  EXPECT_EQ(serializeJson(toJson(config)),
            R"({"id":"0123456789abcdef01234567","key":")" + kKey32 + R"(","peers":{"aaaaaaaaaaaaaaaaaaaaaaaa":{"key":")" +
                kKey32 + R"("}}})");

  config.Server = "127.0.0.1:1";
  config.Ticket = {1, 2, 3};
  config.Peers["aaaaaaaaaaaaaaaaaaaaaaaa"].Address = "127.0.0.1:2";
  Result<Config> back = parseConfig(serializeJson(toJson(config)));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->Server, config.Server);
  EXPECT_EQ(back->Ticket, config.Ticket);
  EXPECT_EQ(back->Peers.at("aaaaaaaaaaaaaaaaaaaaaaaa").Address, "127.0.0.1:2");
}

// The counters within each object have different values, so two swapped names or fields change the
// text.
TEST(DirectStats, EncodesEveryCounterUnderItsName) {
  Stats stats;
  stats.UDPAvailable = true;
  stats.RegistrationSent = 1;
  stats.RegistrationReceived = 2;
  stats.TicketsReceived = 3;
  stats.UDPReadErrors = 4;
  stats.UDPWriteErrors = 5;
  stats.QueueDrops = 6;
  stats.CaptureFrames = 7;
  PeerStats first{.Peer = 1, .Route = "udp", .Candidate = true, .EchoAgeMs = 250, .Echoes = 8, .UDPSent = 9,
                  .UDPReceived = 10, .RelayQueued = 11, .RelayReceived = 12, .AuthFailures = 13, .DuplicateOrLate = 14};
  // An absent echo age drops its member from the text, while zeros, false and the empty route are
  // still written.
  PeerStats second{.Peer = 2, .Route = "", .Candidate = false, .EchoAgeMs = std::nullopt, .Echoes = 0, .UDPSent = 0,
                   .UDPReceived = 0, .RelayQueued = 0, .RelayReceived = 0, .AuthFailures = 0, .DuplicateOrLate = 0};
  stats.Peers = {first, second};
  EXPECT_EQ(serializeJson(toJson(stats)),
            R"({"udpAvailable":true,"registrationSent":1,"registrationReceived":2,"ticketsReceived":3,)"
            R"("udpReadErrors":4,"udpWriteErrors":5,"queueDrops":6,"captureFrames":7,"peers":[)"
            R"({"peer":1,"route":"udp","candidate":true,"echoAgeMs":250,"echoes":8,"udpSent":9,"udpReceived":10,)"
            R"("relayQueued":11,"relayReceived":12,"authFailures":13,"duplicateOrLate":14},)"
            R"({"peer":2,"route":"","candidate":false,"echoes":0,"udpSent":0,"udpReceived":0,)"
            R"("relayQueued":0,"relayReceived":0,"authFailures":0,"duplicateOrLate":0}]})");
  // With no peers the list is still written, as [].
  EXPECT_EQ(serializeJson(toJson(Stats{})),
            R"({"udpAvailable":false,"registrationSent":0,"registrationReceived":0,"ticketsReceived":0,)"
            R"("udpReadErrors":0,"udpWriteErrors":0,"queueDrops":0,"captureFrames":0,"peers":[]})");
}

}  // namespace
}  // namespace mervik::direct
