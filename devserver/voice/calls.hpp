#pragma once
// Calls between friends and the invitations into rooms and onto air. A call is air in a room of
// its own: its id names it in "voice", "signal" and "hangup" like a channel room's id would.
// Plain data without a lock: the chat server holds its own lock around every use.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace mervik::devserver {

// An invitation to a call that still rings on every connection of the invitee.
struct CallInvite {
  std::string id;
  std::string userId;  // who is invited
  std::string from;    // who invited
};

struct Call {
  std::string id;
  std::string caller;  // member id of who started it
  // Member ids of who is in the call, with the one connection that holds the call there.
  std::map<std::string, std::uint64_t> participants;
  std::vector<CallInvite> invites;
  bool group = false;  // more than two people were ever asked into it

  bool invited(const std::string& userId) const;
  // A call with one person left and nobody asked has nobody to talk to.
  bool over() const { return participants.empty() || (participants.size() == 1 && invites.empty()); }
};

// An invitation into a room of a channel (to its chat, or with `voice` onto its air).
struct RoomInvite {
  std::string id;
  std::string room;
  std::string userId;  // who is invited
  std::string from;    // who invited
  bool voice = false;
};

class Calls {
 public:
  Call& start(const std::string& caller, std::uint64_t connection);
  Call* find(const std::string& id);
  const Call* find(const std::string& id) const;
  // The call the member takes part in, if any (a member is in one call at most).
  Call* ofMember(const std::string& userId);
  const Call* ofMember(const std::string& userId) const;
  // Invites the member (again invited: the existing invitation); the invitation.
  CallInvite& invite(Call& call, const std::string& userId, const std::string& from);
  void end(const std::string& id);
  const std::map<std::string, Call>& all() const { return calls_; }
  std::map<std::string, Call>& all() { return calls_; }

  std::vector<RoomInvite>& roomInvites() { return roomInvites_; }
  const std::vector<RoomInvite>& roomInvites() const { return roomInvites_; }
  RoomInvite& inviteToRoom(const std::string& room, const std::string& userId, const std::string& from, bool voice);
  // Removes the member's invitation with that id into that room; whether there was one.
  bool dropRoomInvite(const std::string& room, const std::string& inviteId, const std::string& userId, bool voice);

  void clear();

 private:
  std::map<std::string, Call> calls_;
  std::vector<RoomInvite> roomInvites_;
};

}  // namespace mervik::devserver
