/*
 * Issues and checks signed values without storing any of them: a check recomputes the HMAC over
 * the leading bytes and compares it with the tag at the end, so the two keys made at construction
 * are the only state. A ticket check yields the raw voice id, and a reply check yields the address
 * the reply names. Values from another instance fail, since each instance draws its own secret.
 */
#include "devserver/voice/voice_tickets.hpp"

#include <algorithm>

#include "util/crypto/hmac.hpp"
#include "util/crypto/secure_memory.hpp"
#include "util/random.hpp"

namespace mervik::devserver {

namespace {

constexpr std::size_t kTicketSigned = 31;
constexpr std::size_t kReplySigned = 44;
// 63 - 44 leaves 19 bytes, so a reply carries only the start of the 32-byte HMAC.
constexpr std::size_t kReplyTag = kVoiceReplySize - kReplySigned;

// Writes the highest byte first: port 5000 is 0x1388, so two bytes come out as 0x13, 0x88.
void putBigEndian(std::uint8_t* out, std::uint64_t value, std::size_t bytes) {
  for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * (bytes - 1 - i)));
}

std::uint64_t getBigEndian(const std::uint8_t* in, std::size_t bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < bytes; ++i) value = value << 8 | in[i];
  return value;
}

// Reads five bytes without a bounds check, so callers must test the size first.
bool hasHeader(ByteView value, std::uint8_t kind) {
  return std::equal(kVoiceMagic.begin(), kVoiceMagic.end(), value.begin()) && value[4] == kind;
}

void putHeader(Bytes& out, std::uint8_t kind, ByteView rawId) {
  std::copy(kVoiceMagic.begin(), kVoiceMagic.end(), out.begin());
  out[4] = kind;
  std::copy(rawId.begin(), rawId.end(), out.begin() + 5);
}

Bytes derivedKey(ByteView secret, std::string_view purpose) { return hmacSha256(secret, asBytes(purpose)); }

}  // namespace

std::string VoiceAddress::text() const {
  return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
         std::to_string(ip[3]) + ":" + std::to_string(port);
}

VoiceTickets::VoiceTickets() {
  Bytes secret = randomBytes(32);
  ticketKey_ = derivedKey(secret, "voice ticket");
  replyKey_ = derivedKey(secret, "voice registration reply");
  // Only the derived keys are needed from here on.
  wipe(secret);
}

Bytes VoiceTickets::issueTicket(ByteView rawId, std::int64_t nowMillis) const {
  Bytes t(kVoiceTicketSize, 0);
  // An id of the wrong size gives 63 zero bytes, which fail the magic test when checked as a
  // ticket.
  if (rawId.size() != kVoiceIdBytes) return t;
  putHeader(t, kVoiceKindTicket, rawId);
  putBigEndian(t.data() + 17, static_cast<std::uint64_t>(nowMillis + kVoiceTicketLifetimeMillis), 8);
  // Lets two tickets for the same id and millisecond differ.
  randomFill(std::span(t.data() + 25, 6));
  const Bytes tag = hmacSha256(ticketKey_, ByteView(t.data(), kTicketSigned));
  std::copy(tag.begin(), tag.end(), t.begin() + kTicketSigned);
  return t;
}

std::optional<Bytes> VoiceTickets::checkTicket(ByteView ticket, std::int64_t nowMillis) const {
  if (ticket.size() != kVoiceTicketSize || !hasHeader(ticket, kVoiceKindTicket)) return std::nullopt;
  const Bytes tag = hmacSha256(ticketKey_, ticket.first(kTicketSigned));
  if (!constantTimeEqual(tag, ticket.subspan(kTicketSigned))) return std::nullopt;
  const auto expiry = static_cast<std::int64_t>(getBigEndian(ticket.data() + 17, 8));
  // The expiry moment itself is too late: issued at 1,000, a ticket passes at 120,999 and fails at
  // 121,000.
  if (nowMillis >= expiry) return std::nullopt;
  return Bytes(ticket.begin() + 5, ticket.begin() + 17);
}

Bytes VoiceTickets::issueReply(ByteView rawId, const VoiceAddress& from, std::int64_t nowMillis) const {
  Bytes r(kVoiceReplySize, 0);
  if (rawId.size() != kVoiceIdBytes) return r;
  putHeader(r, kVoiceKindReply, rawId);
  r[17] = 4;
  putBigEndian(r.data() + 18, from.port, 2);
  std::copy(from.ip.begin(), from.ip.end(), r.begin() + 20);
  putBigEndian(r.data() + 36, static_cast<std::uint64_t>(nowMillis), 8);
  const Bytes tag = hmacSha256(replyKey_, ByteView(r.data(), kReplySigned));
  std::copy(tag.begin(), tag.begin() + kReplyTag, r.begin() + kReplySigned);
  return r;
}

std::optional<VoiceAddress> VoiceTickets::checkReply(ByteView reply, ByteView rawId, std::int64_t nowMillis) const {
  if (reply.size() != kVoiceReplySize || rawId.size() != kVoiceIdBytes || !hasHeader(reply, kVoiceKindReply)) {
    return std::nullopt;
  }
  const Bytes tag = hmacSha256(replyKey_, reply.first(kReplySigned));
  if (!constantTimeEqual(ByteView(tag).first(kReplyTag), reply.subspan(kReplySigned))) return std::nullopt;
  // The tag shows only that the reply was made with this key; the id match stops one participant
  // from using a reply issued to another.
  if (!std::equal(rawId.begin(), rawId.end(), reply.begin() + 5) || reply[17] != 4) return std::nullopt;
  const auto issued = static_cast<std::int64_t>(getBigEndian(reply.data() + 36, 8));
  // A reply dated in the future is refused too, as can happen when the clock steps back after
  // issuing.
  if (nowMillis < issued || nowMillis - issued >= kVoiceReplyLifetimeMillis) return std::nullopt;
  VoiceAddress address;
  address.port = static_cast<std::uint16_t>(getBigEndian(reply.data() + 18, 2));
  std::copy(reply.begin() + 20, reply.begin() + 24, address.ip.begin());
  return address;
}

}  // namespace mervik::devserver
