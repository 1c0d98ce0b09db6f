/*
 * Keeps three maps in step: participants by connection, connections by voice id, and joining order
 * by connection. Joining adds to all three and leaving removes from all three, so a voice id can
 * be resolved through its connection and the sort can count on an order entry for every
 * participant.
 */
#include "devserver/voice/voice_rooms.hpp"

#include <algorithm>

#include "util/hex.hpp"
#include "util/random.hpp"

namespace mervik::devserver {

// The returned reference points into the map and holds until this connection leaves, joins again
// or everything is cleared.
VoiceParticipant& VoiceRooms::join(std::uint64_t connection, const std::string& userId, const std::string& room) {
  // Also drops the old voice id, which would otherwise still lead to this connection.
  leave(connection);
  VoiceParticipant p;
  p.connection = connection;
  p.userId = userId;
  p.room = room;
  do {
    p.rawId = randomBytes(kVoiceIdBytes);
    p.voiceId = hexEncode(p.rawId);
  } while (connectionOfVoice_.contains(p.voiceId));
  connectionOfVoice_[p.voiceId] = connection;
  order_[connection] = ++joins_;
  return byConnection_[connection] = std::move(p);
}

std::optional<VoiceParticipant> VoiceRooms::leave(std::uint64_t connection) {
  auto it = byConnection_.find(connection);
  if (it == byConnection_.end()) return std::nullopt;
  // Moved out before the erase because the voice id is still needed to clear the second map.
  VoiceParticipant p = std::move(it->second);
  byConnection_.erase(it);
  connectionOfVoice_.erase(p.voiceId);
  order_.erase(connection);
  return p;
}

VoiceParticipant* VoiceRooms::ofConnection(std::uint64_t connection) {
  auto it = byConnection_.find(connection);
  return it == byConnection_.end() ? nullptr : &it->second;
}

const VoiceParticipant* VoiceRooms::ofConnection(std::uint64_t connection) const {
  auto it = byConnection_.find(connection);
  return it == byConnection_.end() ? nullptr : &it->second;
}

VoiceParticipant* VoiceRooms::byVoiceId(const std::string& voiceId) {
  auto it = connectionOfVoice_.find(voiceId);
  return it == connectionOfVoice_.end() ? nullptr : ofConnection(it->second);
}

std::vector<const VoiceParticipant*> VoiceRooms::in(const std::string& room) const {
  std::vector<const VoiceParticipant*> out;
  for (const auto& [connection, p] : byConnection_) {
    if (p.room == room) out.push_back(&p);
  }
  // The map runs by connection number, so if 9 joined before 4, this sort is what puts 9 first.
  std::sort(out.begin(), out.end(), [this](const VoiceParticipant* a, const VoiceParticipant* b) {
    return order_.at(a->connection) < order_.at(b->connection);
  });
  return out;
}

std::vector<std::uint64_t> VoiceRooms::connections() const {
  std::vector<std::uint64_t> out;
  for (const auto& [connection, p] : byConnection_) out.push_back(connection);
  return out;
}

// The join counter is left running, so later joins continue its numbering.
void VoiceRooms::clear() {
  byConnection_.clear();
  connectionOfVoice_.clear();
  order_.clear();
}

}  // namespace mervik::devserver
