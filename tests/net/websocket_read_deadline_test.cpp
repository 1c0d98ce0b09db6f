// The read deadline of the WebSocket client counts whole frames: a server that trickles the bytes
// of a frame which never ends cannot hold a waiting read() alive, while frames that do arrive
// keep it going.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "net/websocket_client.hpp"
#include "support/fake_raw_tcp_server.hpp"
#include "util/context.hpp"

namespace mervik {
namespace {

using namespace std::chrono_literals;

constexpr int kBytes = 150;

TEST(WebSocketReadDeadline, CountsWholeFramesNotBytes) {
  struct Case {
    const char* name;
    bool wholeFrames;  // each trickled byte completes a frame of its own
  };
  for (const Case c : {Case{"a frame that never ends", false}, Case{"one-byte frames", true}}) {
    SCOPED_TRACE(c.name);
    test::FakeRawTcpServer server([&](test::RawConnection& conn) {
      auto head = conn.readHead(30s);
      if (!head || !conn.acceptWebSocket(*head)) return;
      if (!c.wholeFrames && !conn.send(test::wsFrameHeader(0x1, 1 << 20))) return;
      // A byte every 20 ms for 3 s: gaps far inside the deadline of 1 s, the whole far beyond it.
      for (int i = 0; i < kBytes; ++i) {
        if (!conn.send(c.wholeFrames ? test::wsTextFrame("x") : std::string("x")) || !conn.pause(20ms)) return;
      }
      conn.send(c.wholeFrames ? test::wsTextFrame("end") : std::string());
      conn.drain(5s);
    });
    WebSocketOptions options;
    options.readTimeout = 1s;
    auto client = WebSocketClient::connect(Context::background(), server.url("ws", "/"), options);
    ASSERT_TRUE(client) << client.error().text();
    if (c.wholeFrames) {
      std::string last;
      for (int i = 0; i <= kBytes && last != "end"; ++i) {
        auto message = (*client)->read();
        ASSERT_TRUE(message) << "message " << i << ": " << message.error().text();
        last = *message;
      }
      EXPECT_EQ(last, "end");
    } else {
      auto message = (*client)->read();
      ASSERT_FALSE(message);
      EXPECT_TRUE(is(message.error(), errWsReadTimeout)) << message.error().text();
    }
    server.stop();
  }
}

}  // namespace
}  // namespace mervik
