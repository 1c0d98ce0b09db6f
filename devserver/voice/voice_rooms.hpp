#pragma once
// Who is on air where: one participant per chat connection that joined air with a "voice"
// command. Plain data without a lock: the chat server holds its own lock around every use.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "devserver/voice/voice_tickets.hpp"
#include "util/bytes.hpp"

namespace mervik::devserver {

struct VoiceParticipant {
  std::uint64_t connection = 0;
  std::string userId;
  std::string room;
  std::string voiceId;  // 24 lower-case hex digits, new for every join
  Bytes rawId;          // its 12 bytes
  bool muted = false;
  bool deaf = false;
  bool manualMute = false;
  // The direct transport: the client asked for it and registered a 32-byte key.
  bool direct = false;
  Bytes key;
  Bytes ticket;                         // the newest one issued
  std::optional<VoiceAddress> address;  // proven with a registration reply
};

class VoiceRooms {
 public:
  // A new participant for the connection (replacing any it had) with a fresh voice id.
  VoiceParticipant& join(std::uint64_t connection, const std::string& userId, const std::string& room);
  // Removes the connection's participant; it is returned when there was one.
  std::optional<VoiceParticipant> leave(std::uint64_t connection);

  VoiceParticipant* ofConnection(std::uint64_t connection);
  const VoiceParticipant* ofConnection(std::uint64_t connection) const;
  VoiceParticipant* byVoiceId(const std::string& voiceId);
  // Everyone on air in `room`, in joining order.
  std::vector<const VoiceParticipant*> in(const std::string& room) const;
  // Every connection with a participant.
  std::vector<std::uint64_t> connections() const;
  void clear();

 private:
  std::map<std::uint64_t, VoiceParticipant> byConnection_;
  std::map<std::string, std::uint64_t> connectionOfVoice_;
  std::map<std::uint64_t, std::uint64_t> order_;  // connection → joining order
  std::uint64_t joins_ = 0;
};

}  // namespace mervik::devserver
