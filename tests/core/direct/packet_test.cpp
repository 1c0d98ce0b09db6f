/*
 * Checks the pieces a direct packet is built from, one at a time and without sockets: header
 * layout, parsing, voice ids, the replay window, sealing and peer addresses. Most tests run a
 * table of inputs through one function and compare the result with a fixed answer. The sealing
 * test joins several pieces: two key pairs yield a shared secret, the secret yields one key per
 * direction, and a packet sealed with one of them is parsed and opened again.
 */
#include "core/direct/packet.hpp"

#include <gtest/gtest.h>

#include "core/direct/address.hpp"
#include "core/direct/replay_window.hpp"
#include "core/direct/sealing.hpp"
#include "core/direct/voice_id.hpp"
#include "support/hex_bytes.hpp"
#include "util/crypto/x25519.hpp"

namespace mervik::direct {
namespace {

using test::fromHex;

// Dereferenced without a check, so the literal has to stay an id that rawVoiceId accepts.
const RawVoiceId kSender = *rawVoiceId("00112233445566778899aabb");

// The 25 header bytes are four of magic, the kind at offset 4, twelve of sender id from offset 5
// and the big-endian sequence from offset 17. The nonce is the same eight sequence bytes behind
// four zero bytes, so two packets under one key must not share a sequence.
TEST(DirectPacket, HeaderLayout) {
  std::uint8_t header[kHeaderSize];
  writeHeader(header, Kind::Frame, kSender, 0x0102030405060708);
  EXPECT_EQ(Bytes(header, header + kHeaderSize), fromHex("d7569101" "05" "00112233445566778899aabb" "0102030405060708"));
  const auto nonce = packetNonce(0x0102030405060708);
  EXPECT_EQ(Bytes(nonce.begin(), nonce.end()), fromHex("000000000102030405060708"));
}

// The limits are tested on both sides: 41 bytes leave 16 after the header and parse, 40 leave 15
// and do not; 1005 parses, 1006 does not.
TEST(DirectPacket, ParsesOnlySoundSizesWithTheMagic) {
  struct Case {
    std::size_t size;
    bool magic;
    bool parses;
  } cases[] = {
      {40, true, false}, {41, true, true},    {57, true, true},    {1005, true, true},
      {1006, true, false}, {0, false, false}, {57, false, false},  {65535, true, false},
  };
  for (const Case& c : cases) {
    Bytes packet(c.size, 0x11);
    // Sizes below a full header are skipped because writeHeader would write past the end of the
    // buffer.
    if (c.size >= kHeaderSize) writeHeader(packet.data(), Kind::Probe, kSender, 77);
    if (!c.magic && c.size > 0) packet[0] = 0xD6;
    const std::optional<PacketView> view = parsePacket(packet);
    // Stops the test on a mismatch; a correctly refused packet has no view to look into.
    ASSERT_EQ(view.has_value(), c.parses) << c.size << " " << c.magic;
    if (!view) continue;
    EXPECT_EQ(view->kind, 3);
    EXPECT_EQ(voiceIdText(view->sender), "00112233445566778899aabb");
    EXPECT_EQ(view->sequence, 77u);
    EXPECT_EQ(view->header.size(), kHeaderSize);
    EXPECT_EQ(view->sealed.size(), c.size - kHeaderSize);
  }
}

TEST(DirectPacket, RegistrationReplyNeedsSizeMagicKindAndOwnId) {
  Bytes reply(kRegistrationSize, 0xEE);
  writeHeader(reply.data(), Kind::Registration, kSender, 0);
  EXPECT_TRUE(isRegistrationReply(reply, kSender));
  EXPECT_FALSE(isRegistrationReply(reply, *rawVoiceId("00112233445566778899aabc")));
  Bytes longer = reply;
  longer.push_back(0);
  EXPECT_FALSE(isRegistrationReply(longer, kSender));
  Bytes kind = reply;
  // Offset 4 is the kind, and 3 is the value of a probe.
  kind[4] = 3;
  EXPECT_FALSE(isRegistrationReply(kind, kSender));
  Bytes magic = reply;
  // Changes only the last magic byte, from 01 to 02, so all four have to be compared.
  magic[3] = 2;
  EXPECT_FALSE(isRegistrationReply(magic, kSender));
}

TEST(DirectVoiceId, OnlyTwentyFourLowerCaseHexDigits) {
  EXPECT_TRUE(isVoiceId("00112233445566778899aabb"));
  EXPECT_FALSE(isVoiceId("00112233445566778899AABB"));
  EXPECT_FALSE(isVoiceId("00112233445566778899aab"));
  EXPECT_FALSE(isVoiceId("00112233445566778899aabbc"));
  EXPECT_FALSE(isVoiceId("00112233445566778899aabg"));
  EXPECT_EQ(voiceIdText(*rawVoiceId("00112233445566778899aabb")), "00112233445566778899aabb");
}

// The steps share one window, so their order matters. After 100 the window covers 37 to 100: 37 is
// taken once, 36 is refused though never seen. The last steps sit at the top of the 64-bit range,
// where arithmetic that wraps would give wrong distances.
TEST(DirectReplayWindow, AcceptsEachNumberOnceWithinSixtyFourBehind) {
  ReplayWindow window;
  struct Step {
    std::uint64_t sequence;
    bool accepted;
  } steps[] = {
      {0, false},    // never valid
      {5, true},     {5, false},  // a replay
      {3, true},     {3, false},  {4, true},
      {100, true},   {37, true},  // 63 behind, not yet seen
      {36, false},                // 64 behind
      {37, false},   {99, true},  {100, false},
      {0, false},    {300, true},  // far ahead: the window starts over
      {299, true},   {237, true}, {236, false},
      {~std::uint64_t{0}, true},   {~std::uint64_t{0}, false}, {~std::uint64_t{0} - 63, true},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(window.accept(step.sequence), step.accepted) << step.sequence;
  }
}

TEST(DirectSealing, DirectionsDifferAndPacketsOpenOnlyUnchanged) {
  Result<X25519KeyPair> a = X25519KeyPair::generate();
  Result<X25519KeyPair> b = X25519KeyPair::generate();
  ASSERT_TRUE(a && b);
  const std::string idA = "aaaaaaaaaaaaaaaaaaaaaaaa";
  const std::string idB = "bbbbbbbbbbbbbbbbbbbbbbbb";
  Result<Bytes> secretA = a->sharedSecret(b->publicKey());
  Result<Bytes> secretB = b->sharedSecret(a->publicKey());
  ASSERT_TRUE(secretA && secretB);
  // The order of the ids selects the direction: both sides get the same key for a to b, and
  // swapping the ids gives a different one.
  Result<SecretBytes> aToB = direction(*secretA, idA, idB);
  Result<SecretBytes> bToA = direction(*secretA, idB, idA);
  Result<SecretBytes> aToBAtB = direction(*secretB, idA, idB);
  ASSERT_TRUE(aToB && bToA && aToBAtB);
  EXPECT_TRUE(std::equal(aToB->view().begin(), aToB->view().end(), aToBAtB->view().begin(), aToBAtB->view().end()));
  EXPECT_FALSE(std::equal(aToB->view().begin(), aToB->view().end(), bToA->view().begin(), bToA->view().end()));

  Result<PacketCipher> sealer = PacketCipher::create(aToB->view());
  Result<PacketCipher> opener = PacketCipher::create(aToBAtB->view());
  Result<PacketCipher> wrong = PacketCipher::create(bToA->view());
  ASSERT_TRUE(sealer && opener && wrong);

  Bytes frame(kFrameSize);
  // A varied, mostly non-zero pattern, so that plaintext cannot be mistaken for the zeroed output
  // checked below.
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i * 7);
  Bytes packet(kMaxPacketSize);
  writeHeader(packet.data(), Kind::Frame, *rawVoiceId(idA), 42);
  std::copy(frame.begin(), frame.end(), packet.begin() + kHeaderSize);
  // Seals in place and gets nothing but the packet, so header and frame have to be written first.
  sealer->seal(packet);
  EXPECT_FALSE(std::equal(frame.begin(), frame.end(), packet.begin() + kHeaderSize));

  Bytes out(kFrameSize);
  ASSERT_TRUE(opener->open(*parsePacket(packet), out));
  EXPECT_EQ(out, frame);
  // out still holds the frame from the successful open, so the zeros checked next show that a
  // refusal wipes it.
  EXPECT_FALSE(wrong->open(*parsePacket(packet), out));
  EXPECT_EQ(out, Bytes(kFrameSize, 0)) << "a refused packet leaves no plaintext behind";

  // Any changed byte, header included (it is authenticated), makes the packet fail.
  for (std::size_t at : {std::size_t{4}, std::size_t{10}, std::size_t{24}, std::size_t{25}, std::size_t{500},
                         kMaxPacketSize - 1}) {
    // Each round flips one bit in a fresh copy: kind, sender, last sequence byte, then first,
    // middle and last sealed byte. The magic is left alone, since parsePacket would return nothing
    // to dereference.
    Bytes changed = packet;
    changed[at] ^= 0x01;
    EXPECT_FALSE(opener->open(*parsePacket(changed), out)) << at;
  }
}

// An IPv4-mapped IPv6 address comes out as plain IPv4. Host names, short forms such as 127.1,
// signs, spaces, IPv6 without brackets and IPv4 inside them are refused; port 0 is accepted.
TEST(DirectAddress, LiteralAddressesAndPortsOnly) {
  struct Case {
    const char* text;
    const char* address;  // nullptr: refused
    unsigned short port;
  } cases[] = {
      {"127.0.0.1:4000", "127.0.0.1", 4000},
      {"[::1]:5", "::1", 5},
      {"[::ffff:127.0.0.2]:7", "127.0.0.2", 7},
      {"0.0.0.0:0", "0.0.0.0", 0},
      {"127.0.0.1:65535", "127.0.0.1", 65535},
      {"", nullptr, 0},
      {"127.0.0.1", nullptr, 0},
      {"127.0.0.1:", nullptr, 0},
      {"127.0.0.1:65536", nullptr, 0},
      {"127.0.0.1:+5", nullptr, 0},
      {"127.0.0.1:-5", nullptr, 0},
      {"localhost:4000", nullptr, 0},
      {"::1:5", nullptr, 0},
      {"[127.0.0.1]:5", nullptr, 0},
      {"[::1]5", nullptr, 0},
      {"127.1:5", nullptr, 0},
      {" 127.0.0.1:5", nullptr, 0},
  };
  for (const Case& c : cases) {
    const std::optional<Endpoint> endpoint = parseEndpoint(c.text);
    ASSERT_EQ(endpoint.has_value(), c.address != nullptr) << c.text;
    if (!endpoint) continue;
    EXPECT_EQ(endpoint->address().to_string(), c.address) << c.text;
    EXPECT_EQ(endpoint->port(), c.port) << c.text;
  }
}

}  // namespace
}  // namespace mervik::direct
