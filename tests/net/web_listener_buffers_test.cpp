/*
 * Checks when a Beast read buffer and a sent string give their memory back. The buffer cases fill
 * by prepare and commit, empty the buffer, release it and compare its capacity with the one
 * before.
 */
#include "net/web_listener_buffers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include <boost/beast/core/flat_buffer.hpp>

namespace mervik {
namespace {

namespace beast = boost::beast;
using web_listener_buffers::releaseIfGrown;

// Fills `buffer` with `bytes` the way the read loop does, 64 KiB at a time.
void fill(beast::flat_buffer& buffer, std::size_t bytes) {
  constexpr std::size_t kChunk = 64 * 1024;
  for (std::size_t done = 0; done < bytes;) {
    const std::size_t n = std::min(kChunk, bytes - done);
    auto room = buffer.prepare(n);
    std::memset(room.data(), 'x', n);
    buffer.commit(n);
    done += n;
  }
}

TEST(WebListenerBuffers, AReadBufferGrownPastTheKeptRoomIsFreedOnceEmpty) {
  constexpr std::size_t kept = 256 * 1024;
  struct Case {
    std::size_t message;
    bool freed;
  };
  const Case cases[] = {
      {100, false}, {64 * 1024, false}, {kept, false}, {kept + 1, true}, {5 * 1024 * 1024, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    beast::flat_buffer buffer;
    fill(buffer, c.message);
    // Taken before the release, because the buffer may have allocated more than the message's
    // size; an untouched buffer must still show exactly this figure.
    const std::size_t grown = buffer.capacity();
    buffer.consume(buffer.size());
    releaseIfGrown(buffer, kept);
    if (c.freed) {
      EXPECT_EQ(buffer.capacity(), 0u);
    } else {
      EXPECT_EQ(buffer.capacity(), grown);
    }
    // The buffer reads on normally after either.
    fill(buffer, 1000);
    EXPECT_EQ(buffer.size(), 1000u);
  }
}

TEST(WebListenerBuffers, AMessageStillInTheBufferIsKept) {
  beast::flat_buffer buffer;
  fill(buffer, 1024 * 1024);
  // The 1 MiB held is far over the limit of 1024, yet unread bytes must win over the wish to free
  // memory.
  releaseIfGrown(buffer, 1024);
  ASSERT_EQ(buffer.size(), 1024u * 1024u);
  const auto* data = static_cast<const char*>(buffer.data().data());
  EXPECT_EQ(data[0], 'x');
  EXPECT_EQ(data[buffer.size() - 1], 'x');
}

TEST(WebListenerBuffers, ASentTextIsFreedNotOnlyCleared) {
  std::string text(3 * 1024 * 1024, 'y');
  web_listener_buffers::release(text);
  EXPECT_TRUE(text.empty());
  // Not zero: an empty std::string may still report the capacity of its inline storage.
  EXPECT_LT(text.capacity(), 1024u);
}

}  // namespace
}  // namespace mervik
