/*
 * Drives the message assembler, the input buffer and the read-ahead queue directly, with no socket
 * or thread. The assembler cases make their own frame headers and keep one order of calls:
 * beginFrame(), the payload through append() or directSpace() with directArrived(), endFrame(),
 * and after the last frame finishMessage() and take(). The buffer case follows bytes through
 * filled(), consume() and freeSpace(). The queue cases fill it to its limits, drain it and hand
 * spent strings back for reuse.
 */
#include "net/detail/websocket_message.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "net/detail/websocket_input.hpp"
#include "net/detail/websocket_read_ahead.hpp"

namespace mervik::detail {
namespace {

// Two bytes is the size of an unmasked header for payloads up to 125 bytes, which covers the
// lengths used here. The payload itself is passed separately.
WsFrameHeader frame(WsOpcode opcode, bool fin, std::uint64_t length) {
  WsFrameHeader h;
  h.fin = fin;
  h.opcode = opcode;
  h.length = length;
  h.headerSize = 2;
  return h;
}

// Feeds one frame's payload in pieces of at most `piece` bytes; false when a piece is refused.
bool feed(WsMessageAssembler& message, std::string_view payload, std::size_t piece) {
  // substr() clips at the end, so the last piece may be shorter. An empty payload makes no
  // append() call and counts as accepted; a piece of 0 would never advance.
  for (std::size_t at = 0; at < payload.size(); at += piece) {
    if (!message.append(payload.substr(at, piece))) return false;
  }
  return true;
}

TEST(WsMessageAssembler, PutsFragmentsTogetherInAnyPieces) {
  // "привет, мир" split inside characters both by frames and by pieces.
  const std::string text = "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82, \xD0\xBC\xD0\xB8\xD1\x80";
  // The first letters take two bytes each and start at even offsets, so the odd cuts all fall
  // inside a letter: 7 splits the fourth one, at bytes 6 and 7. A piece of 100 is longer than the
  // 20-byte text, so each frame then arrives in one call.
  for (std::size_t cut : {1u, 3u, 7u}) {
    for (std::size_t piece : {1u, 2u, 100u}) {
      WsMessageAssembler message;
      ASSERT_EQ(message.beginFrame(frame(WsOpcode::Text, false, cut), 1024), WsFrameStart::Ok);
      // The frame ends on half a character and must still be accepted, because the other half
      // comes with the next frame.
      ASSERT_TRUE(feed(message, std::string_view(text).substr(0, cut), piece));
      EXPECT_EQ(message.remaining(), 0u);
      EXPECT_FALSE(message.endFrame()) << "not the last frame";
      ASSERT_EQ(message.beginFrame(frame(WsOpcode::Continuation, true, text.size() - cut), 1024), WsFrameStart::Ok);
      ASSERT_TRUE(feed(message, std::string_view(text).substr(cut), piece));
      EXPECT_TRUE(message.endFrame());
      ASSERT_TRUE(message.finishMessage()) << cut << "/" << piece;
      EXPECT_EQ(message.take(), text);
    }
  }
}

TEST(WsMessageAssembler, RefusesFramesOutOfOrderOrTooLarge) {
  WsMessageAssembler lone;
  EXPECT_EQ(lone.beginFrame(frame(WsOpcode::Continuation, true, 1), 100), WsFrameStart::ContinuationWithoutMessage);

  WsMessageAssembler nested;
  // An empty unfinished frame is enough to open a message, so the Text frame below arrives inside
  // it.
  ASSERT_EQ(nested.beginFrame(frame(WsOpcode::Binary, false, 0), 100), WsFrameStart::Ok);
  nested.endFrame();
  EXPECT_EQ(nested.beginFrame(frame(WsOpcode::Text, true, 1), 100), WsFrameStart::MessageInsideMessage);

  // The limit counts the whole message, not one frame.
  WsMessageAssembler big;
  ASSERT_EQ(big.beginFrame(frame(WsOpcode::Binary, false, 60), 100), WsFrameStart::Ok);
  ASSERT_TRUE(big.append(std::string(60, 'b')));
  big.endFrame();
  // 60 + 41 = 101 is over the limit of 100, and the header alone is enough for the refusal: no
  // byte of the second frame has been passed in.
  EXPECT_EQ(big.beginFrame(frame(WsOpcode::Continuation, true, 41), 100), WsFrameStart::TooLarge);
  WsMessageAssembler exact;
  ASSERT_EQ(exact.beginFrame(frame(WsOpcode::Binary, false, 60), 100), WsFrameStart::Ok);
  ASSERT_TRUE(exact.append(std::string(60, 'b')));
  exact.endFrame();
  // 60 + 40 = 100 meets the limit exactly and is still allowed.
  EXPECT_EQ(exact.beginFrame(frame(WsOpcode::Continuation, true, 40), 100), WsFrameStart::Ok);
}

TEST(WsMessageAssembler, ChecksTextButNotBinary) {
  // 0xC3 opens a two-byte character that "(" cannot continue, so append() refuses it at once. 0xD0
  // at the end could still be continued, so only finishMessage() can tell that the text is broken.
  // Binary payloads may hold either.
  struct Case {
    WsOpcode opcode;
    std::string payload;
    bool accepted;  // by append()
    bool complete;  // by finishMessage()
  } cases[] = {
      {WsOpcode::Text, "ok \xC3(", false, false},
      {WsOpcode::Text, "ends inside \xD0", true, false},
      {WsOpcode::Binary, "\xC3(\xFF", true, true},
      {WsOpcode::Text, "", true, true},
  };
  for (const auto& c : cases) {
    WsMessageAssembler message;
    ASSERT_EQ(message.beginFrame(frame(c.opcode, true, c.payload.size()), 100), WsFrameStart::Ok);
    EXPECT_EQ(message.append(c.payload), c.accepted) << c.payload;
    // A refused payload ends the case: finishMessage() is not asked about it.
    if (!c.accepted) continue;
    message.endFrame();
    EXPECT_EQ(message.finishMessage(), c.complete) << c.payload;
  }
}

TEST(WsMessageAssembler, ReadsLargePayloadsStraightIn) {
  WsMessageAssembler message;
  ASSERT_EQ(message.beginFrame(frame(WsOpcode::Text, true, 10), 100), WsFrameStart::Ok);
  ASSERT_TRUE(message.append("abc"));
  auto room = message.directSpace();
  // The room offered is what the frame still lacks: 10 - 3 = 7 bytes.
  ASSERT_EQ(room.size(), 7u);
  std::memcpy(room.data(), "defg", 4);
  // Fewer bytes may arrive than there was room for; the other 3 are asked for again below.
  ASSERT_TRUE(message.directArrived(4));
  EXPECT_EQ(message.remaining(), 3u);
  // A failed read gives its room back without touching what had arrived.
  message.directSpace();
  message.directFailed();
  room = message.directSpace();
  ASSERT_EQ(room.size(), 3u);
  std::memcpy(room.data(), "hij", 3);
  ASSERT_TRUE(message.directArrived(3));
  EXPECT_TRUE(message.endFrame());
  ASSERT_TRUE(message.finishMessage());
  EXPECT_EQ(message.take(), "abcdefghij");

  WsMessageAssembler broken;
  ASSERT_EQ(broken.beginFrame(frame(WsOpcode::Text, true, 2), 100), WsFrameStart::Ok);
  room = broken.directSpace();
  std::memcpy(room.data(), "\xC3(", 2);
  // Bytes written straight into the message pass the same text check as those given to append().
  EXPECT_FALSE(broken.directArrived(2));
}

TEST(WsInputBuffer, KeepsUnreadBytesInOrderAcrossCompaction) {
  WsInputBuffer input;
  auto room = input.reset(16);
  ASSERT_EQ(room.size(), 16u);
  std::memcpy(room.data(), "0123456789abcdef", 16);
  input.filled(16);
  // The buffer was full, so after this 4 bytes are left at its very end with no room behind them.
  input.consume(12);
  EXPECT_EQ(input.pending(), "cdef");
  // Less than half free at the end: what is left moves to the front.
  room = input.freeSpace();
  // With the 4 unread bytes at the front, 16 - 4 = 12 are free. The bytes have moved, so pending()
  // is asked again instead of keeping an earlier view.
  EXPECT_EQ(room.size(), 12u);
  EXPECT_EQ(input.pending(), "cdef");
  std::memcpy(room.data(), "gh", 2);
  input.filled(2);
  EXPECT_EQ(input.pending(), "cdefgh");
  input.consume(6);
  EXPECT_EQ(input.freeSpace().size(), 16u) << "an empty buffer starts over";
}

TEST(WsReadAhead, PausesWhenFullAndResumesAtHalf) {
  WsReadAhead queue;
  EXPECT_TRUE(queue.mayBeEmpty());
  std::size_t pushed = 0;
  while (queue.push(std::to_string(pushed))) ++pushed;
  // The push() that returns false has still stored its message, but the loop leaves before
  // counting it.
  ++pushed;
  EXPECT_EQ(pushed, WsReadAhead::kMaxMessages);
  EXPECT_FALSE(queue.mayBeEmpty());
  std::vector<std::string> taken;
  while (!queue.drainedEnough()) taken.push_back(queue.pop());
  // Draining stops at half the limit, not at the first free place, and the messages come out in
  // the order they went in.
  EXPECT_EQ(taken.size(), WsReadAhead::kMaxMessages / 2);
  EXPECT_EQ(taken.front(), "0");
  EXPECT_EQ(taken.back(), std::to_string(WsReadAhead::kMaxMessages / 2 - 1));

  // Bytes count as well: one message of the whole byte limit fills it.
  WsReadAhead bytes;
  // False means that the queue is now full, not that the message was dropped: pop() below returns
  // it whole.
  EXPECT_FALSE(bytes.push(std::string(WsReadAhead::kMaxBytes, 'x')));
  EXPECT_FALSE(bytes.drainedEnough());
  EXPECT_EQ(bytes.pop().size(), WsReadAhead::kMaxBytes);
  EXPECT_TRUE(bytes.drainedEnough());
  EXPECT_TRUE(bytes.empty());
}

TEST(WsReadAhead, KeepsABoundedNumberOfSmallSpentBuffers) {
  WsReadAhead queue;
  // An empty string may have some built-in capacity, so the comparison is with a new string and
  // not with 0.
  EXPECT_EQ(queue.reuse().capacity(), std::string().capacity()) << "nothing kept yet";

  // Too large to keep: the next message gets a fresh buffer.
  std::string large(WsReadAhead::kMaxSpareCapacity + 1, 'x');
  queue.recycle(std::move(large));
  EXPECT_LE(queue.reuse().capacity(), WsReadAhead::kMaxSpareCapacity);

  // Small ones come back empty with their room, at most kMaxSpare of them.
  for (std::size_t i = 0; i < WsReadAhead::kMaxSpare + 3; ++i) {
    // 1000 bytes do not fit in a string's built-in space, so the capacity later tells a kept
    // buffer from a new one.
    std::string spent(1000, 'a');
    queue.recycle(std::move(spent));
  }
  std::size_t kept = 0;
  for (;;) {
    // Each buffer is destroyed at the end of its round and not recycled, so the kept ones run out
    // and a small new one ends the loop.
    const std::string buffer = queue.reuse();
    if (buffer.capacity() < 1000) break;
    EXPECT_TRUE(buffer.empty());
    ++kept;
    ASSERT_LE(kept, WsReadAhead::kMaxSpare);
  }
  EXPECT_EQ(kept, WsReadAhead::kMaxSpare);
}

}  // namespace
}  // namespace mervik::detail
