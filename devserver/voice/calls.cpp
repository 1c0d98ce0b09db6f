/*
 * Keeps running calls in a map by id and pending room invitations in one list. start() seats the
 * caller at once; others get in when the owner adds them to the participants of a call it looked
 * up. ofMember() scans the calls, as membership has no index. A Call reference holds until end()
 * or clear(), but an invitation reference only until its list next changes.
 */
#include "devserver/voice/calls.hpp"

#include <algorithm>

#include "util/hex.hpp"
#include "util/random.hpp"

namespace mervik::devserver {

namespace {

std::string newId(std::string_view prefix) { return std::string(prefix) + hexEncode(randomBytes(12)); }

}  // namespace

bool Call::invited(const std::string& userId) const {
  return std::any_of(invites.begin(), invites.end(), [&](const CallInvite& i) { return i.userId == userId; });
}

Call& Calls::start(const std::string& caller, std::uint64_t connection) {
  Call call;
  // A fresh id must miss the map, or the assignment below would replace a running call.
  do {
    call.id = newId("call-");
  } while (calls_.contains(call.id));
  call.caller = caller;
  call.participants[caller] = connection;
  const std::string id = call.id;
  return calls_[id] = std::move(call);
}

Call* Calls::find(const std::string& id) {
  auto it = calls_.find(id);
  return it == calls_.end() ? nullptr : &it->second;
}

const Call* Calls::find(const std::string& id) const {
  auto it = calls_.find(id);
  return it == calls_.end() ? nullptr : &it->second;
}

Call* Calls::ofMember(const std::string& userId) {
  for (auto& [id, call] : calls_) {
    if (call.participants.contains(userId)) return &call;
  }
  return nullptr;
}

const Call* Calls::ofMember(const std::string& userId) const {
  for (const auto& [id, call] : calls_) {
    if (call.participants.contains(userId)) return &call;
  }
  return nullptr;
}

CallInvite& Calls::invite(Call& call, const std::string& userId, const std::string& from) {
  for (auto& i : call.invites) {
    if (i.userId == userId) return i;
  }
  call.invites.push_back(CallInvite{newId(""), userId, from});
  // The caller plus a first invitation make 1 + 1 = 2; a second one makes 3 and marks a group.
  // Nothing here resets the flag when people leave.
  if (call.participants.size() + call.invites.size() > 2) call.group = true;
  return call.invites.back();
}

void Calls::end(const std::string& id) { calls_.erase(id); }

RoomInvite& Calls::inviteToRoom(const std::string& room, const std::string& userId, const std::string& from,
                                bool voice) {
  for (auto& i : roomInvites_) {
    if (i.room == room && i.userId == userId && i.voice == voice) return i;
  }
  roomInvites_.push_back(RoomInvite{newId(""), room, userId, from, voice});
  return roomInvites_.back();
}

bool Calls::dropRoomInvite(const std::string& room, const std::string& inviteId, const std::string& userId, bool voice) {
  auto it = std::find_if(roomInvites_.begin(), roomInvites_.end(), [&](const RoomInvite& i) {
    // inviteToRoom() keeps one entry per room, member and voice, so an empty inviteId still names
    // a single invitation.
    return i.room == room && i.userId == userId && i.voice == voice && (inviteId.empty() || i.id == inviteId);
  });
  if (it == roomInvites_.end()) return false;
  roomInvites_.erase(it);
  return true;
}

void Calls::clear() {
  calls_.clear();
  roomInvites_.clear();
}

}  // namespace mervik::devserver
