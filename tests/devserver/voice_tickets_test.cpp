// The UDP registration values: tickets and replies are accepted only as issued, for their own
// participant, and only while they are fresh.

#include "devserver/voice/voice_tickets.hpp"

#include <gtest/gtest.h>

#include "util/random.hpp"

namespace mervik::devserver {
namespace {

constexpr std::int64_t kNow = 1'800'000'000'000;

TEST(VoiceTicketsTest, TicketsCarryTheirParticipantUntilTheyExpire) {
  VoiceTickets tickets;
  const Bytes id = randomBytes(kVoiceIdBytes);
  const Bytes ticket = tickets.issueTicket(id, kNow);
  ASSERT_EQ(ticket.size(), kVoiceTicketSize);
  EXPECT_EQ(Bytes(ticket.begin(), ticket.begin() + 4), Bytes(kVoiceMagic.begin(), kVoiceMagic.end()));
  EXPECT_EQ(tickets.checkTicket(ticket, kNow), id);
  EXPECT_EQ(tickets.checkTicket(ticket, kNow + kVoiceTicketLifetimeMillis - 1), id);
  EXPECT_FALSE(tickets.checkTicket(ticket, kNow + kVoiceTicketLifetimeMillis));
  // Another server run (another secret) does not know it.
  EXPECT_FALSE(VoiceTickets().checkTicket(ticket, kNow));
  // Every byte counts, the expiry and the random part included.
  for (std::size_t i = 0; i < ticket.size(); ++i) {
    Bytes changed = ticket;
    changed[i] ^= 0x01;
    EXPECT_FALSE(tickets.checkTicket(changed, kNow)) << "byte " << i;
  }
  EXPECT_FALSE(tickets.checkTicket(ByteView(ticket).first(62), kNow));
  Bytes longer = ticket;
  longer.push_back(0);
  EXPECT_FALSE(tickets.checkTicket(longer, kNow));
}

TEST(VoiceTicketsTest, RepliesProveTheAddressOfTheirParticipantOnly) {
  VoiceTickets tickets;
  const Bytes id = randomBytes(kVoiceIdBytes);
  const VoiceAddress from{{127, 0, 0, 1}, 40123};
  const Bytes reply = tickets.issueReply(id, from, kNow);
  ASSERT_EQ(reply.size(), kVoiceReplySize);
  EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 4), Bytes(kVoiceMagic.begin(), kVoiceMagic.end()));
  EXPECT_EQ(reply[4], kVoiceKindReply);
  EXPECT_EQ(Bytes(reply.begin() + 5, reply.begin() + 17), id);
  EXPECT_EQ(tickets.checkReply(reply, id, kNow + 1000), from);
  EXPECT_EQ(from.text(), "127.0.0.1:40123");

  EXPECT_FALSE(tickets.checkReply(reply, randomBytes(kVoiceIdBytes), kNow)) << "someone else's reply";
  EXPECT_FALSE(tickets.checkReply(reply, id, kNow + kVoiceReplyLifetimeMillis)) << "stale";
  EXPECT_FALSE(tickets.checkReply(reply, id, kNow - 1)) << "from the future";
  EXPECT_FALSE(tickets.checkReply(tickets.issueTicket(id, kNow), id, kNow)) << "a ticket is no reply";
  for (std::size_t i = 0; i < reply.size(); ++i) {
    Bytes changed = reply;
    changed[i] ^= 0x80;
    EXPECT_FALSE(tickets.checkReply(changed, id, kNow)) << "byte " << i;
  }
}

}  // namespace
}  // namespace mervik::devserver
