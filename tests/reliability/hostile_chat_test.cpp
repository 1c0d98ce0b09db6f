// The chat server misbehaving against the real client: a flood of events, a frame that never
// ends, one that announces more than any message may hold, a connection cut inside a frame, a
// close inside a fragmented message, and a server that stops reading. Each ends the connection
// (or is carried) within bounded time and memory, the page hears "offline" once, the next
// connection works, and what the history kept before reads back.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer's runtime (its header does not ship with every compiler package).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

#include "core/client/client.hpp"
#include "core/client/client_session_fixture.hpp"
#include "support/fake_host.hpp"
#include "support/fake_raw_tcp_server.hpp"
#include "support/temp_dir.hpp"

namespace mervik {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

// A loaded machine running the sanitizer build is slow; every wait ends as soon as it can.
constexpr auto kLong = 120s;
constexpr std::size_t kFloodEvents = 200'000;
constexpr std::size_t kFloodEventSize = 200;
constexpr const char* kOffline = R"({"type":"offline"})";
constexpr const char* kMarker = R"({"type":"marker"})";
constexpr const char* kState =
    R"({"type":"state","subject":"acc-1","name":"Аня","rooms":[{"id":"r1"}],"directChats":[]})";

// Heap bytes in use now (outside the sanitizer's quarantine of freed blocks).
std::size_t liveHeapBytes() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

std::string message(const std::string& id, const std::string& time) {
  return R"({"type":"message","room":"r1","message":{"id":")" + id + R"(","time":")" + time + R"(","text":"text of )" +
         id + R"("}})";
}

// A small event of exactly kFloodEventSize bytes that the client forwards without keeping.
std::string floodEvent() {
  const std::string head = R"({"type":"typing","room":"r1","p":")";
  const std::string tail = R"("})";
  return head + std::string(kFloodEventSize - head.size() - tail.size(), 'p') + tail;
}

enum class Hostile { Flood, EndlessFrame, HugeFrame, CutFrame, CloseInsideFragments, Deaf };

struct Case {
  const char* name;
  Hostile hostile;
  std::chrono::milliseconds readDeadline;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class HostileChatTest : public ::testing::Test {
 protected:
  // The first connection misbehaves after it has sent the state and message m1; the next ones
  // send the state, m2 and a marker, then end when the test says.
  void serve(test::RawConnection& c) {
    auto head = c.readHead(kLong);
    if (!head || !c.acceptWebSocket(*head)) return;
    if (c.index() > 0) {
      if (!c.send(test::wsTextFrame(kState) + test::wsTextFrame(message("m2", "2024-03-05T07:09:00Z")) +
                  test::wsTextFrame(kMarker))) {
        return;
      }
      while (!endHealthy.load() && c.drain(20ms)) {
      }
      return;
    }
    if (!c.send(test::wsTextFrame(kState) + test::wsTextFrame(message("m1", "2024-03-05T07:08:00Z")))) return;
    const Hostile mode = hostile.load();
    switch (mode) {
      case Hostile::Flood: {
        const std::string one = test::wsTextFrame(floodEvent());
        std::string batch;
        for (int i = 0; i < 1000; ++i) batch += one;
        for (std::size_t sent = 0; sent < kFloodEvents; sent += 1000) {
          if (!c.send(batch)) return;
        }
        // A close frame, not a cut: a cut could lose what the client has not read yet.
        c.send(test::wsTextFrame(R"({"type":"floodEnd"})") + test::wsFrameHeader(0x8, 2) + std::string("\x03\xE8", 2));
        c.drain(kLong);
        return;
      }
      case Hostile::EndlessFrame:
      case Hostile::HugeFrame: {
        const std::uint64_t length = mode == Hostile::HugeFrame ? (std::uint64_t{1} << 62) : 1024 * 1024;
        if (!c.send(test::wsFrameHeader(0x1, length))) return;
        // A byte now and then, for as long as the client listens.
        for (int i = 0; i < 100'000 && c.send("x"); ++i) c.pause(20ms);
        return;
      }
      case Hostile::CutFrame:
        c.send(test::wsFrameHeader(0x1, 1000) + R"({"type":"cut")");
        return;
      case Hostile::CloseInsideFragments: {
        const std::string close = test::wsFrameHeader(0x8, 2) + std::string("\x03\xE8", 2);
        c.send(test::wsFrameHeader(0x1, 8, false) + R"({"type":)" + close);
        c.drain(kLong);
        return;
      }
      case Hostile::Deaf:
        c.pause(kLong);
        return;
    }
  }

  void start(std::chrono::milliseconds readDeadline, std::chrono::milliseconds writeDeadline) {
    host.setConfig(Config{server.url("ws", "/ws"), "key-1", ""});
    Platform platform = host.platform();
    platform.HistoryDir = (dir.path() / "history").string();
    platform.DataDir = dir.path().string();
    // Flood events are counted here instead of being recorded by the host, so that the test
    // itself does not hold on to them.
    platform.Emit = [this, forward = platform.Emit](const std::string& session, std::string event) {
      if (event.starts_with(R"({"type":"typing")")) {
        const std::size_t n = ++floodSeen;
        if (n == 1) floodBaseline = liveHeapBytes();
        if (n % 5000 == 0) {
          const std::size_t now = liveHeapBytes();
          std::lock_guard lock(mu);
          if (now > floodBaseline) maxGrowth = std::max(maxGrowth, now - floodBaseline);
        }
        return;
      }
      forward(session, std::move(event));
    };
    ClientSettings settings;
    settings.historyPinIterations = 1000;
    settings.readDeadline = readDeadline;
    settings.writeDeadline = writeDeadline;
    client = Client::New(Context::background(), test::storedAccount("token-1"), std::move(platform), settings);
  }

  std::optional<test::EmittedEvent> waitFor(const std::string& session, const std::string& event) const {
    return host.waitForEvent([&](const test::EmittedEvent& e) { return e.session == session && e.event == event; },
                             kLong);
  }

  std::size_t count(const std::string& session, const std::string& event) const {
    std::size_t n = 0;
    for (const auto& e : host.events()) n += e.session == session && e.event == event ? 1 : 0;
    return n;
  }

  // The ids of the messages of room r1 the local history keeps.
  std::vector<std::string> keptMessages() {
    auto state = client->LocalHistory("", "", "");
    if (!state) {
      ADD_FAILURE() << state.error().text();
      return {};
    }
    auto page = client->LocalHistory(std::string(state->at("localSession").as_string()), "r1", "");
    if (!page) {
      ADD_FAILURE() << page.error().text();
      return {};
    }
    std::vector<std::string> ids;
    for (const auto& m : page->at("messages").as_array()) ids.emplace_back(m.at("id").as_string());
    return ids;
  }

  std::atomic<Hostile> hostile{Hostile::Flood};
  std::atomic<bool> endHealthy{false};
  std::atomic<std::size_t> floodSeen{0};
  std::size_t floodBaseline = 0;
  std::mutex mu;
  std::size_t maxGrowth = 0;

  test::TempDir dir;
  test::FakeHost host;
  test::FakeRawTcpServer server{[this](test::RawConnection& c) { serve(c); }};
  std::unique_ptr<Client> client;
};

class HostileChat : public HostileChatTest, public ::testing::WithParamInterface<Case> {};

TEST_P(HostileChat, EndsCleanlyAndTheNextConnectionWorks) {
  const Case& c = GetParam();
  hostile = c.hostile;
  start(c.readDeadline, 300ms);
  ASSERT_TRUE(client->Connect("A", ""));
  ASSERT_TRUE(waitFor("A", message("m1", "2024-03-05T07:08:00Z"))) << "the first message did not arrive";

  if (c.hostile == Hostile::Deaf) {
    // Commands of 60 KB each until the unread ones fill every buffer between the two.
    const std::string big = R"({"type":"typing","room":"r1","p":")" + std::string(60'000, 'q') + R"("})";
    std::optional<Error> failure;
    for (int i = 0; i < 20'000 && !failure; ++i) {
      if (auto sent = client->Send("A", big); !sent) failure = sent.error();
    }
    ASSERT_TRUE(failure) << "the writes never backed up";
    EXPECT_EQ(failure->text(), "Соединение прервано");
  }

  ASSERT_TRUE(waitFor("A", kOffline)) << "the connection did not end";
  if (c.hostile == Hostile::Flood) {
    EXPECT_EQ(floodSeen.load(), kFloodEvents) << "every event of the flood reaches the page, in one piece";
    EXPECT_EQ(count("A", R"({"type":"floodEnd"})"), 1u);
    // Held all at once, the flood would be kFloodEvents * kFloodEventSize (40 MB) and more;
    // read one by one, the client holds a few events and the socket's buffers.
    std::lock_guard lock(mu);
    EXPECT_LT(maxGrowth, std::size_t{8} << 20) << "heap growth during the flood";
  }
  // Nothing of the broken frame reached the page.
  for (const auto& e : host.events()) {
    if (e.session == "A") {
      EXPECT_FALSE(e.event.starts_with(R"({"type":"cut")")) << e.event;
    }
  }

  ASSERT_TRUE(client->Connect("B", ""));
  ASSERT_TRUE(waitFor("B", kMarker)) << "the next connection did not work";
  endHealthy = true;
  ASSERT_TRUE(waitFor("B", kOffline));
  EXPECT_EQ(count("A", kOffline), 1u);
  EXPECT_EQ(keptMessages(), (std::vector<std::string>{"m1", "m2"}));
  client->Close();
  server.stop();
}

INSTANTIATE_TEST_SUITE_P(
    Servers, HostileChat,
    ::testing::Values(Case{"Flood", Hostile::Flood, 60s}, Case{"EndlessFrame", Hostile::EndlessFrame, 1s},
                      Case{"HugeFrame", Hostile::HugeFrame, 60s}, Case{"CutFrame", Hostile::CutFrame, 60s},
                      Case{"CloseInsideFragments", Hostile::CloseInsideFragments, 60s},
                      Case{"Deaf", Hostile::Deaf, 60s}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mervik
