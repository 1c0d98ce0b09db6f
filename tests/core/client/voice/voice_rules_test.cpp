// The voice session's rules, driven as Send and the read loop drive them on a client without a
// connection: which commands open, keep or close the session and how a join is rewritten, what
// the server's events do to it, which captured frames go out, and the records it writes.

#include <gtest/gtest.h>

#include "core/client/client.hpp"
#include "core/client/voice/voice_diagnostic.hpp"
#include "core/direct/transport.hpp"
#include "support/fake_host.hpp"
#include "support/temp_dir.hpp"
#include "util/base64.hpp"
#include "util/json.hpp"
#include "voice_test_access.hpp"

namespace mervik::test {
namespace {

using namespace std::chrono_literals;

// Exercises the voice session of a Client that is never connected: VoiceTestAccess passes page
// commands to prepare and server messages to serverEvent, and the tests read the outcome from the
// session, its transport's counters and the diagnostic records. A join opens a session once the
// protocol is marked as supported, a "state" with a fitting "direct" part configures it, and its
// end leaves a record naming the cause. So setSupported comes before the join, and state() is
// built after it, because it copies the public key of the session's transport. Records come
// through a callback and are kept under mu_.
constexpr const char* kOwn = "0123456789abcdef01234567";
// The other participant: the only peer in state(), and also the wrong voice id wherever a test
// needs one that is not kOwn.
constexpr const char* kPeer = "fedcba9876543210fedcba98";

class VoiceRulesTest : public ::testing::Test {
 protected:
  void SetUp() override { start(); }

  // Makes a fresh client, so that session numbers begin at 1 and the record list is empty; the
  // table tests call it for each row. The default interval of an hour keeps "sample" records out
  // of the lists that are compared exactly.
  void start(std::chrono::milliseconds sampleInterval = 1h) {
    client_.reset();  // its close writes the record of its session's end
    {
      // Cleared only after the old client is gone; otherwise its last record would stand first in
      // the new client's list.
      std::lock_guard lock(mu_);
      records_.clear();
    }
    Platform platform = host_.platform();
    platform.IdleTime = nullptr;
    platform.DataDir = data_.path().string();
    platform.LogVoiceDiagnostic = [this](const VoiceDiagnostic& record) {
      std::lock_guard lock(mu_);
      records_.push_back(record);
      // Wakes the test that waits for samples; the others read the records without waiting.
      cv_.notify_all();
    };
    ClientSettings settings;
    settings.voiceSampleInterval = sampleInterval;
    settings.newVoiceTransport = [] {
      direct::Transport::Settings transport;
      // Loopback keeps the transport's socket off the machine's other interfaces.
      transport.bindAddress = "127.0.0.1";
      return direct::Transport::New(transport);
    };
    client_ = Client::New(Context::background(), "", std::move(platform), std::move(settings));
  }

  // With `enabled` false the same command means leaving. `from` carries a voice id, empty for a
  // first join. There is no "voiceKey" here, since adding it is the work of prepare.
  static std::string join(const std::string& room, bool muted = false, const std::string& from = "",
                          bool experimental = true, bool enabled = true) {
    return serializeJson(boost::json::object{{"type", "voice"},
                                             {"room", room},
                                             {"enabled", enabled},
                                             {"experimental", experimental},
                                             {"muted", muted},
                                             {"from", from}});
  }
  // A "state" as the server sends it to a participant of the direct protocol.
  std::string state(bool withDirect = true, const std::string& id = kOwn) {
    boost::json::object s{{"type", "state"}, {"voiceProtocol", 1}};
    if (withDirect) {
      // Without a session the key is empty. With one it must be this transport's own key, so a
      // "state" kept from an earlier session would not fit a new one.
      auto voice = VoiceTestAccess::session(*client_);
      boost::json::object peers{{kPeer, boost::json::object{{"key", base64Encode(Bytes(32, 9))}}}};
      s["direct"] = boost::json::object{
          {"id", id}, {"key", voice ? base64Encode(voice->transport->PublicKey()) : ""}, {"peers", peers}};
    }
    return serializeJson(s);
  }
  // Drops the result of serverEvent; tests that check whether the page also gets the event call it
  // directly.
  void event(const std::string& raw) {
    auto parsed = parseJson(raw);
    ASSERT_TRUE(parsed);
    const std::string type(memberString(parsed->get_object(), "type").value_or(""));
    VoiceTestAccess::serverEvent(*client_, type, raw);
  }
  // A configured session in "room".
  void configured(const std::string& room = "room-1") {
    // The order is fixed: support, then the join that creates the transport, then the "state" that
    // carries its key. Calling it again after the session has ended opens a new one on the same
    // client.
    VoiceTestAccess::setSupported(*client_, true);
    ASSERT_TRUE(VoiceTestAccess::prepare(*client_, join(room)));
    event(state());
    auto voice = VoiceTestAccess::snapshot(*client_);
    ASSERT_TRUE(voice);
    ASSERT_EQ(voice->own, kOwn);
  }

  std::vector<std::string> recordEvents() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& r : records_) out.push_back(r.Event);
    return out;
  }
  std::vector<VoiceDiagnostic> records() {
    // Returns a copy, so the caller can look through it without holding the lock.
    std::lock_guard lock(mu_);
    return records_;
  }

  TempDir data_;
  FakeHost host_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<VoiceDiagnostic> records_;
  // Declared last and so destroyed first: closing the client may still write a record, and that
  // callback uses mu_, records_ and cv_.
  std::unique_ptr<Client> client_;
};

TEST_F(VoiceRulesTest, WhichCommandsOpenASessionAndGainTheVoiceKey) {
  struct Row {
    const char* name;
    bool supported;
    std::string command;
    bool opens;
  };
  const Row rows[] = {
      {"a join of the direct protocol", true, join("room-1"), true},
      {"keys in any letter case", true, R"({"Type":"voice","ROOM":"room-1","Enabled":true,"experimental":true})", true},
      {"not experimental", true, join("room-1", false, "", false), false},
      {"before the server announced the protocol", false, join("room-1"), false},
      {"leaving", true, join("room-1", false, "", true, false), false},
      {"an air of another voice id", true, join("room-1", false, kPeer), false},
      {"another command", true, R"({"type":"message","room":"room-1","enabled":true,"experimental":true})", false},
      {"a field of another type", true, R"({"type":"voice","room":"room-1","enabled":"yes","experimental":true})",
       false},
      {"not an object", true, R"(["voice"])", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row needs its own client, or a session opened by the row before would still be there.
    start();
    VoiceTestAccess::setSupported(*client_, row.supported);
    auto sent = VoiceTestAccess::prepare(*client_, row.command);
    ASSERT_TRUE(sent) << sent.error().text();
    auto voice = VoiceTestAccess::snapshot(*client_);
    EXPECT_EQ(voice.has_value(), row.opens);
    if (!row.opens) {
      // Compared as text: a command that opens nothing is not even written again, whatever its
      // spacing, member order or validity.
      EXPECT_EQ(*sent, row.command) << "sent unchanged";
      EXPECT_TRUE(recordEvents().empty());
      continue;
    }
    auto written = parseJson(*sent);
    ASSERT_TRUE(written);
    // The key put into the command belongs to the transport of the session that this same command
    // opened.
    EXPECT_EQ(memberString(written->get_object(), "voiceKey").value_or(""),
              base64Encode(voice->transport->PublicKey()));
    EXPECT_EQ(voice->room, "room-1");
    EXPECT_EQ(voice->number, 1u);
    // The own voice id comes only with the server's configuration, so it is empty after the join.
    EXPECT_TRUE(voice->own.empty());
    EXPECT_EQ(recordEvents(), std::vector<std::string>{"started"});
  }
}

TEST_F(VoiceRulesTest, AJoinIsWrittenAgainWithItsMembersSortedAndItsValuesAsTheyWere) {
  VoiceTestAccess::setSupported(*client_, true);
  // Only the outer members are sorted: inside "z", "b" stays before "a". Spacing goes, so [2, 1]
  // becomes [2,1]; the null "inviteId" is kept, and the old "voiceKey" is replaced rather than
  // doubled.
  auto sent = VoiceTestAccess::prepare(
      *client_,
      R"({"type":"voice","room":"r","enabled":true,"experimental":true,"muted":false,"from":"","inviteId":null,"z":{"b":1,"a":[2, 1]},"voiceKey":"old"})");
  ASSERT_TRUE(sent);
  const std::string key = base64Encode(VoiceTestAccess::session(*client_)->transport->PublicKey());
  EXPECT_EQ(
      *sent,
      R"({"enabled":true,"experimental":true,"from":"","inviteId":null,"muted":false,"room":"r","type":"voice","voiceKey":")" +
          key + R"(","z":{"b":1,"a":[2,1]}})");
}

TEST_F(VoiceRulesTest, MuteChangesKeepTheSessionAndAnotherRoomReplacesIt) {
  VoiceTestAccess::setSupported(*client_, true);
  ASSERT_TRUE(VoiceTestAccess::prepare(*client_, join("room-1")));
  // Holding the session keeps its transport readable after the client has replaced it, which the
  // check of Done() below relies on.
  auto first = VoiceTestAccess::session(*client_);
  ASSERT_TRUE(VoiceTestAccess::prepare(*client_, join("room-1", true)));
  ASSERT_TRUE(VoiceTestAccess::prepare(*client_, join("room-1", true)));  // unchanged: no record
  auto same = VoiceTestAccess::snapshot(*client_);
  ASSERT_TRUE(same);
  // The same transport object, not merely an equal one: muting must not cost the participant the
  // connection.
  EXPECT_EQ(same->transport, first->transport);
  EXPECT_TRUE(same->muted);

  ASSERT_TRUE(VoiceTestAccess::prepare(*client_, join("room-2")));
  auto second = VoiceTestAccess::snapshot(*client_);
  ASSERT_TRUE(second);
  EXPECT_NE(second->transport, first->transport);
  EXPECT_EQ(second->number, 2u);
  EXPECT_TRUE(first->transport->Done().closed());
  // Four records for four joins: the repeated mute adds none, while the change of room adds two,
  // the end of the old session before the start of the new.
  EXPECT_EQ(recordEvents(), (std::vector<std::string>{"started", "mute-changed", "replaced", "started"}));
  auto all = records();
  EXPECT_EQ(all[2].Session, 1u);
  // The "replaced" record still belongs to session 1 and shows it as it was at its end, muted.
  EXPECT_TRUE(all[2].Muted);
  EXPECT_EQ(all[3].Session, 2u);
}

TEST_F(VoiceRulesTest, LeavingClosesTheSessionOfThatRoomOnly) {
  struct Row {
    const char* name;
    std::string command;
    bool closes;
  };
  const Row rows[] = {
      {"hangup of the room", R"({"type":"hangup","room":"room-1"})", true},
      {"leaving the room", join("room-1", false, "", true, false), true},
      {"leaving with the own voice id", join("room-1", false, kOwn, true, false), true},
      {"hangup of another room", R"({"type":"hangup","room":"room-2"})", false},
      {"leaving with another voice id", join("room-1", false, kPeer, true, false), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    start();
    // The session is in "room-1" with voice id kOwn; the rows differ in which of the two they
    // match.
    configured();
    auto sent = VoiceTestAccess::prepare(*client_, row.command);
    ASSERT_TRUE(sent);
    // Closing the session does not hold the command back: the server gets it unchanged in every
    // row.
    EXPECT_EQ(*sent, row.command);
    EXPECT_EQ(!VoiceTestAccess::session(*client_), row.closes);
    // For a session that stays, the last record is still the one from configured().
    EXPECT_EQ(recordEvents().back(), row.closes ? "left" : "configured");
  }
}

TEST_F(VoiceRulesTest, StateEventsConfigureTheSessionOrEndAConfiguredOne) {
  VoiceTestAccess::setSupported(*client_, true);
  ASSERT_TRUE(VoiceTestAccess::prepare(*client_, join("room-1")));
  // Not configured yet: a "state" without "direct", or with a configuration the transport
  // refuses, leaves it waiting.
  event(state(false));
  // "AAAA" decodes to three bytes, where state() would send the transport's own public key.
  event(R"({"type":"state","voiceProtocol":1,"direct":{"id":"0123456789abcdef01234567","key":"AAAA"}})");
  ASSERT_TRUE(VoiceTestAccess::session(*client_));
  EXPECT_EQ(recordEvents(), std::vector<std::string>{"started"});

  // The second, identical "state" is accepted but must not write another "configured" record.
  event(state());
  event(state());
  auto voice = VoiceTestAccess::snapshot(*client_);
  ASSERT_TRUE(voice);
  EXPECT_EQ(voice->own, kOwn);
  EXPECT_EQ(voice->transport->Stats().Peers.size(), 1u);
  EXPECT_EQ(recordEvents(), (std::vector<std::string>{"started", "configured"})) << "configured once";
  EXPECT_TRUE(records().back().Configured);

  // Another id for a configured transport is refused: the session has lost its place.
  event(state(true, kPeer));
  EXPECT_FALSE(VoiceTestAccess::session(*client_));
  EXPECT_EQ(recordEvents().back(), "configuration-lost");

  configured();
  // The same event that left the waiting session alone above ends one that is already configured.
  event(state(false));
  EXPECT_FALSE(VoiceTestAccess::session(*client_));
  EXPECT_EQ(recordEvents().back(), "configuration-lost");
}

TEST_F(VoiceRulesTest, TheVoiceProtocolOfTheServer) {
  struct Row {
    const char* state;
    bool supported;
  };
  const Row rows[] = {
      {R"({"type":"state","voiceProtocol":1})", true},
      {R"({"type":"state","voiceProtocol":2})", false},
      {R"({"type":"state"})", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.state);
    // Set to the opposite first, so that each row must cause a change to pass.
    VoiceTestAccess::setSupported(*client_, !row.supported);
    EXPECT_FALSE(VoiceTestAccess::serverEvent(*client_, "state", row.state)) << "the page gets it too";
    EXPECT_EQ(VoiceTestAccess::supported(*client_), row.supported);
  }
  // A "state" whose voice fields do not decode changes nothing.
  VoiceTestAccess::setSupported(*client_, true);
  // The number arrives as a string. This must not count as an absent protocol, which would switch
  // support off.
  EXPECT_FALSE(VoiceTestAccess::serverEvent(*client_, "state", R"({"type":"state","voiceProtocol":"1"})"));
  EXPECT_TRUE(VoiceTestAccess::supported(*client_));
}

TEST_F(VoiceRulesTest, ServerErrorsForVoiceEndTheSessionAsTheySay) {
  struct Row {
    bool configured;
    const char* command;
    const char* reason;
    const char* closedAs;  // nullptr: the session stays
  };
  // "unavailable" ends only a session still waiting for its configuration, and is then recorded as
  // "voice-rejected"; the other reasons end either kind and are recorded under their own name. An
  // error for another command leaves the session alone.
  const Row rows[] = {
      {false, "voice", "unavailable", "voice-rejected"}, {false, "voice", "removed", "removed"},
      {true, "voice", "unavailable", nullptr},           {true, "voice", "removed", "removed"},
      {true, "voice", "transferred", "transferred"},     {true, "voice", "disconnected", "disconnected"},
      {false, "message", "unavailable", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.configured ? "configured, " : "unconfigured, ") + row.command + ", " + row.reason);
    start();
    if (row.configured) {
      configured();
    } else {
      VoiceTestAccess::setSupported(*client_, true);
      ASSERT_TRUE(VoiceTestAccess::prepare(*client_, join("room-1")));
    }
    const std::string raw = serializeJson(
        boost::json::object{{"type", "error"}, {"command", row.command}, {"reason", row.reason}, {"text", "Эфир"}});
    EXPECT_FALSE(VoiceTestAccess::serverEvent(*client_, "error", raw)) << "the page gets it too";
    // Both sides are true or false together: no session exactly when the row names a closing
    // record.
    EXPECT_EQ(!VoiceTestAccess::session(*client_), row.closedAs != nullptr);
    if (row.closedAs) {
      EXPECT_EQ(recordEvents().back(), row.closedAs);
    }
  }
}

TEST_F(VoiceRulesTest, TicketsAndRelayedPacketsAreForTheTransportOnly) {
  configured();
  auto voice = VoiceTestAccess::session(*client_);
  const std::string ticket = base64Encode(Bytes(63, 7));
  // The result is true although the ticket is dropped: the page does not get it, whoever it is
  // for.
  EXPECT_TRUE(VoiceTestAccess::serverEvent(
      *client_, "voiceTicket",
      R"({"type":"voiceTicket","from":"","to":")" + std::string(kPeer) + R"(","data":")" + ticket + "\"}"));
  EXPECT_EQ(voice->transport->Stats().TicketsReceived, 0u) << "another participant's ticket";
  EXPECT_TRUE(VoiceTestAccess::serverEvent(
      *client_, "voiceTicket",
      R"({"type":"voiceTicket","from":"","to":")" + std::string(kOwn) + R"(","data":")" + ticket + "\"}"));
  EXPECT_EQ(voice->transport->Stats().TicketsReceived, 1u);

  const std::string packet = base64Encode(Bytes(57, 1));
  EXPECT_TRUE(VoiceTestAccess::serverEvent(*client_, "voiceRelay",
                                           R"({"type":"voiceRelay","from":")" + std::string(kPeer) + R"(","to":")" +
                                               std::string(kPeer) + R"(","data":")" + packet + "\"}"));
  // Either counter would show that the packet had been handed over, so their sum must stay zero.
  EXPECT_EQ(voice->transport->Drops().RelayRefused + voice->transport->Drops().Malformed, 0u) << "never reached it";
  EXPECT_TRUE(VoiceTestAccess::serverEvent(*client_, "voiceRelay",
                                           R"({"type":"voiceRelay","from":")" + std::string(kPeer) + R"(","to":")" +
                                               std::string(kOwn) + R"(","data":")" + packet + "\"}"));
  EXPECT_EQ(voice->transport->Drops().RelayRefused, 1u) << "reached it (and was refused: not from the named sender)";
  // "data" is a number, so the event does not decode, and still it is kept from the page.
  EXPECT_TRUE(VoiceTestAccess::serverEvent(*client_, "voiceRelay", R"({"type":"voiceRelay","data":5})"));
  EXPECT_FALSE(VoiceTestAccess::serverEvent(*client_, "message", R"({"type":"message"})"));
}

TEST_F(VoiceRulesTest, CapturedFrames) {
  configured();
  auto voice = VoiceTestAccess::session(*client_);
  // 964 bytes make 322 groups of three, the last one padded, and so 1288 characters. 966 bytes
  // give 1288 as well, so the text's length cannot tell them apart: such a frame brings no error,
  // but it is not counted either. Four characters more or less are refused by length.
  const std::string frame = base64Encode(Bytes(964, 3));
  ASSERT_EQ(frame.size(), 1288u);
  struct Row {
    const char* name;
    std::string session, own, frame;
    std::optional<std::string> error;
    std::uint64_t captured;
  };
  const Row rows[] = {
      {"too short", "", kOwn, frame.substr(4), "Некорректный аудиокадр", 0},
      {"too long", "", kOwn, frame + "AAAA", "Некорректный аудиокадр", 0},
      {"966 bytes", "", kOwn, base64Encode(Bytes(966, 3)), std::nullopt, 0},
      {"another voice id", "", kPeer, frame, std::nullopt, 0},
      {"another attempt", "attempt-2", kOwn, frame, std::nullopt, 0},
      {"a frame", "", kOwn, frame, std::nullopt, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The counter runs on through all rows of one session, so only its growth is compared.
    const auto before = voice->transport->Stats().CaptureFrames;
    auto sent = client_->SendVoiceFrame(row.session, row.own, row.frame);
    EXPECT_EQ(sent.has_value(), !row.error);
    if (row.error && !sent) {
      EXPECT_EQ(sent.error().text(), *row.error);
    }
    EXPECT_EQ(voice->transport->Stats().CaptureFrames - before, row.captured);
  }
  std::string broken = frame;
  // The length stays 1288, so the frame passes the length check and fails only in decoding.
  broken[10] = '*';
  EXPECT_FALSE(client_->SendVoiceFrame("", kOwn, broken)) << "the decoder's error";

  // The join names the session's own id, so it changes the mute state and keeps the transport;
  // `voice` above stays valid for the count.
  ASSERT_TRUE(VoiceTestAccess::prepare(*client_, join("room-1", true, kOwn)));
  const auto before = voice->transport->Stats().CaptureFrames;
  // A muted frame is dropped without an error, as one for another voice id is.
  EXPECT_TRUE(client_->SendVoiceFrame("", kOwn, frame));
  EXPECT_EQ(voice->transport->Stats().CaptureFrames, before) << "muted";
}

TEST_F(VoiceRulesTest, ARunningSessionWritesSamples) {
  start(20ms);
  configured();
  // The wait releases the lock while it sleeps and holds it again afterwards, so the loop below
  // can read records_ directly; calling records() here would lock the same mutex twice.
  std::unique_lock lock(mu_);
  // Two samples show that the writing repeats; the ten seconds are only a limit for a slow
  // machine.
  ASSERT_TRUE(cv_.wait_for(lock, 10s, [&] {
    return std::count_if(records_.begin(), records_.end(),
                         [](const VoiceDiagnostic& r) { return r.Event == "sample"; }) >= 2;
  }));
  for (const auto& r : records_) {
    if (r.Event != "sample") continue;
    EXPECT_EQ(r.Session, 1u);
    EXPECT_TRUE(r.Configured);
    EXPECT_TRUE(r.Transport.UDPAvailable);
  }
}

TEST(VoiceDiagnosticTest, RecordJson) {
  VoiceDiagnostic record;
  record.Session = 3;
  record.Event = "started";
  record.RelaySent = 7;
  record.Transport.UDPAvailable = true;
  // The whole text is compared, so member order counts too. No close code is set, and "closeCode"
  // is left out instead of written as 0.
  EXPECT_EQ(
      serializeJson(record.toJson()),
      R"({"session":3,"event":"started","configured":false,"muted":false,"relaySent":7,"transport":{"udpAvailable":true,"registrationSent":0,"registrationReceived":0,"ticketsReceived":0,"udpReadErrors":0,"udpWriteErrors":0,"queueDrops":0,"captureFrames":0,"peers":[]}})");
  record.Event = "signaling-closed";
  record.CloseCode = 1011;
  record.Configured = true;
  record.Muted = true;
  // Once set, the code stands between "event" and "configured". Only the beginning is compared,
  // since the rest was checked above.
  EXPECT_TRUE(
      serializeJson(record.toJson())
          .starts_with(R"({"session":3,"event":"signaling-closed","closeCode":1011,"configured":true,"muted":true,)"));
}

}  // namespace
}  // namespace mervik::test
