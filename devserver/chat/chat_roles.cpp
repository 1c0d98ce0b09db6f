// Channel roles, room overrides, member rights and badges: the commands that change them, who
// may send them, and what "state" tells each member about them.

#include <algorithm>

#include <boost/json.hpp>

#include "devserver/chat/chat_service.hpp"
#include "devserver/json_util.hpp"

namespace mervik::devserver {
namespace json = boost::json;

namespace {

// Counted in characters by utf8Length, not in bytes: a badge of 32 Cyrillic letters takes 64 bytes
// and still fits.
constexpr std::size_t kBadgeMaxCharacters = 32;
// The permissions this server acts on; the rest may sit in roles but are not offered as held,
// so the page shows no control that would do nothing.
constexpr std::string_view kServedPermissions[] = {
    "invite",     "removeChannelMember", "setMemberBadge", "assignRole",  "renameChannel", "setChannelAvatar",
    "viewRoom",   "enterRoom",           "createRoom",     "moveRoom",    "renameRoom",    "setRoomIcon",
    "deleteRoom", "addReactions",        "sendMessages",   "deleteChatMessages", "joinVoice", "removeVoiceMember"};
constexpr std::size_t kRoleNameMaxCharacters = 32;

bool isMember(const Channel& channel, const std::string& userId) {
  return std::find(channel.members.begin(), channel.members.end(), userId) != channel.members.end();
}

json::array stringList(const auto& values) {
  json::array a;
  for (const auto& v : values) a.emplace_back(v);
  return a;
}

json::object badgeRecord(const RoleBadge& b) { return json::object{{"label", b.label}, {"color", b.color}}; }

// Only known permission names, each once, in their usual order.
std::vector<std::string> knownPermissions(const std::vector<std::string>& names) {
  // Walking the known list instead of the given names is what drops unknown names, repeats and the
  // sender's order in one pass.
  std::vector<std::string> kept;
  for (auto p : allPermissions()) {
    if (std::find(names.begin(), names.end(), p) != names.end()) kept.emplace_back(p);
  }
  return kept;
}

// Keeps the given order, unlike knownPermissions, and silently drops ids of roles that do not
// exist as well as repeats. With roles a and b, the list b, x, b, a becomes b, a.
std::vector<std::string> existingRoles(const ChannelRoles& roles, const std::vector<std::string>& ids) {
  std::vector<std::string> kept;
  for (const auto& id : ids) {
    if (findRole(roles, id) != nullptr && std::find(kept.begin(), kept.end(), id) == kept.end()) kept.push_back(id);
  }
  return kept;
}

// A badge of a command: nullopt when it is malformed, an empty one for "{}".
std::optional<RoleBadge> commandBadge(const json::object& cmd) {
  const json::value* v = cmd.if_contains("badge");
  if (v == nullptr || !v->is_object()) return std::nullopt;
  const auto& o = v->as_object();
  // An empty badge is a valid answer that means "no badge"; callers must tell it from nullopt,
  // which they turn into an error.
  if (o.empty()) return RoleBadge{};
  RoleBadge b{trimmed(getString(o, "label")), getString(o, "color")};
  // Text that is not well-formed UTF-8 has no length, counts as 0 here and is refused together
  // with an empty label.
  const std::size_t length = utf8Length(b.label).value_or(0);
  if (length == 0 || length > kBadgeMaxCharacters) return std::nullopt;
  // The colour must be "#" and six hex digits in either case: "#1a2B3c" passes, "#fff" fails on
  // its size. The size test comes first, so that b.color[0] exists when it is read.
  if (b.color.size() != 7 || b.color[0] != '#' ||
      !std::all_of(b.color.begin() + 1, b.color.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; })) {
    return std::nullopt;
  }
  return b;
}

}  // namespace

// The owner passes before any role is looked at, so no role setting can lock them out; someone
// outside the channel holds nothing, even if rights are still stored under their id. An empty
// roomId asks about the channel as a whole, otherwise the room's overrides count too.
bool ChatService::holdsLocked(const Channel& channel, const std::string& userId, std::string_view permission,
                              const std::string& roomId) const {
  if (channel.owner == userId) return true;
  if (!isMember(channel, userId)) return false;
  return memberPermissions(channel.rights, userId, roomId).contains(std::string(permission));
}

// Direct chats have no roles, so the answer there is no. A conversation of a channel that is not a
// room is judged by the channel-wide rights, and one whose channel is gone gives no rights.
bool ChatService::holdsInChatLocked(const std::string& userId, const Conversation& chat, std::string_view permission) const {
  if (chat.kind == Conversation::Kind::Direct) return false;
  const Channel* channel = channelLocked(chat.channelId);
  return channel != nullptr && holdsLocked(*channel, userId, permission, chat.kind == Conversation::Kind::Room ? chat.id : std::string());
}

// Fills the role part of a channel's record for one viewer. The owner gets the stored settings
// needed to edit them, while others get only what concerns their own rights, so the result must
// not be reused for another viewer. Members are keyed by friendId, the id that commands such as
// setMemberPermissions take back, not by the internal user id.
void ChatService::addRoleFieldsLocked(json::object& r, const ChatUser& viewer, const Channel& channel) const {
  const ChannelRoles& rights = channel.rights;
  const bool owner = channel.owner == viewer.id;
  json::array permissions;
  for (auto p : kServedPermissions) {
    if (holdsLocked(channel, viewer.id, p)) permissions.emplace_back(p);
  }
  r["permissions"] = std::move(permissions);
  r["defaultRoleId"] = rights.defaultRoleId;
  json::array roles;
  for (const auto& role : rights.roles) {
    json::object o{{"id", role.id}, {"name", role.name}, {"permissions", stringList(role.permissions)},
                   {"assignableRoles", stringList(role.assignableRoles)}};
    if (!role.badge.empty()) o["badge"] = badgeRecord(role.badge);
    roles.push_back(std::move(o));
  }
  r["roles"] = std::move(roles);
  json::object memberRoles, memberPerms, memberGrants, badges;
  for (const auto& id : channel.members) {
    const ChatUser* u = userLocked(id);
    // The owner is left out because their rights come from ownership and not from a role or a
    // personal entry.
    if (u == nullptr || id == channel.owner) continue;
    if (const ChannelRole* role = roleOf(rights, id)) memberRoles[u->friendId] = role->id;
    if (owner) {
      // Individual rights are told to the owner alone. An entry with an empty list is still sent,
      // which distinguishes a member with no rights at all from one who follows a role.
      if (auto it = rights.memberPermissions.find(id); it != rights.memberPermissions.end()) {
        memberPerms[u->friendId] = stringList(it->second);
        memberGrants[u->friendId] = stringList(memberAssignable(rights, id));
      }
    }
    if (auto it = rights.manualBadges.find(id); it != rights.manualBadges.end()) badges[u->friendId] = badgeRecord(it->second);
  }
  r["memberRoles"] = std::move(memberRoles);
  r["memberPermissions"] = std::move(memberPerms);
  r["memberAssignableRoles"] = std::move(memberGrants);
  json::array assignable;
  // The owner may hand out any role. Others need assignRole and get just the roles granted to
  // them, passed through existingRoles so that no missing role is offered.
  if (owner) {
    for (const auto& role : rights.roles) assignable.emplace_back(role.id);
  } else if (holdsLocked(channel, viewer.id, "assignRole")) {
    for (const auto& id : existingRoles(rights, memberAssignable(rights, viewer.id))) assignable.emplace_back(id);
  }
  r["assignableRoles"] = std::move(assignable);
  r["manualBadges"] = std::move(badges);
  r["roomAccessRights"] = true;
  // These are the same names that editRoomRole accepts, so the page can offer exactly the
  // overrides that the command will take.
  r["roomRolePermissions"] = stringList(roomPermissions());
  // The owner gets the raw overrides by room, role and permission, with true for allowed and false
  // for denied. A permission without an entry has no override.
  if (owner) {
    json::object overrides;
    for (const auto& [room, byRole] : rights.roleOverrides) {
      json::object o;
      for (const auto& [role, perms] : byRole) {
        json::object p;
        for (const auto& [name, allowed] : perms) p[name] = allowed;
        o[role] = std::move(p);
      }
      overrides[room] = std::move(o);
    }
    r["roleOverrides"] = std::move(overrides);
  } else {
    // What the viewer's role holds in each room where that differs from the channel.
    const auto inChannel = memberPermissions(rights, viewer.id);
    json::object byRoom;
    // Compares the two resulting sets instead of copying overrides, so one that changes nothing
    // for the viewer is not sent. If sendMessages is held in the channel but not in room R, R gets
    // {"sendMessages": false}; if viewRoom is held in both, it is left out. Rooms without
    // differences get no entry.
    for (const auto& roomId : channel.rooms) {
      const auto inRoom = memberPermissions(rights, viewer.id, roomId);
      json::object differs;
      for (auto p : roomPermissions()) {
        const std::string name(p);
        if (inChannel.contains(name) != inRoom.contains(name)) differs[name] = inRoom.contains(name);
      }
      if (!differs.empty()) byRoom[roomId] = std::move(differs);
    }
    r["permissionOverrides"] = std::move(byRoom);
  }
}

// Leaves the record without a "badge" key when there is none to show, and for the owner in every
// case.
void ChatService::badgeOfMemberLocked(json::object& record, const Channel& channel, const std::string& memberId) const {
  if (memberId == channel.owner) return;
  const RoleBadge b = memberBadge(channel.rights, memberId);
  if (!b.empty()) record["badge"] = badgeRecord(b);
}

// Creates a role when roleId is empty and otherwise rewrites the named one. All checks come before
// the first change, so a refused command leaves the channel as it was. Badge, permissions and
// assignable roles are replaced as a whole: a client must send the full lists even to change one
// entry.
void ChatService::saveChannelRole(Turn& turn, const json::object& cmd) {
  Channel* channel = channelLocked(getString(cmd, "room"));
  if (channel == nullptr || !isMember(*channel, turn.from.userId)) return replyError(turn, "saveChannelRole", "Канал не найден");
  if (channel->owner != turn.from.userId) return replyError(turn, "saveChannelRole", "Недостаточно прав");
  ChannelRoles& rights = channel->rights;
  const std::string roleId = getString(cmd, "roleId");
  ChannelRole* role = nullptr;
  if (!roleId.empty()) {
    auto it = std::find_if(rights.roles.begin(), rights.roles.end(), [&](const ChannelRole& r) { return r.id == roleId; });
    if (it == rights.roles.end()) return replyError(turn, "saveChannelRole", "Роль не найдена");
    role = &*it;
  }
  const std::string name = trimmed(getString(cmd, "name"));
  // A new role must have a name, while an existing one keeps its name if the command's is empty or
  // only spaces. A name that is given must have 1 to 32 characters in both cases.
  if ((role == nullptr || !name.empty()) && (utf8Length(name).value_or(0) == 0 || utf8Length(name).value_or(0) > kRoleNameMaxCharacters)) {
    return replyError(turn, "saveChannelRole", "Название роли должно содержать от 1 до 32 символов");
  }
  const auto badge = commandBadge(cmd);
  if (!badge) return replyError(turn, "saveChannelRole", "Текст бейджа должен содержать от 1 до 32 символов");
  const auto permissions = getStrings(cmd, "permissions");
  const auto assignable = getStrings(cmd, "assignableRoles");
  if (!permissions || !assignable) return replyError(turn, "saveChannelRole", "Неверный список прав");
  if (role == nullptr) {
    ChannelRole fresh;
    do {
      fresh.id = newIdLocked("role-");
    } while (findRole(rights, fresh.id) != nullptr);
    rights.roles.push_back(std::move(fresh));
    // The pointer is taken after push_back, which may move the vector's elements. Adding another
    // role later in this function would make it dangle.
    role = &rights.roles.back();
  }
  if (!name.empty()) role->name = name;
  role->badge = *badge;
  role->permissions = knownPermissions(*permissions);
  // Looked up after a new role has joined rights.roles. Unknown role ids are dropped here and do
  // not fail the command.
  std::vector<std::string> grants = existingRoles(rights, *assignable);
  if (std::find(assignable->begin(), assignable->end(), role->id) != assignable->end() &&
      std::find(grants.begin(), grants.end(), role->id) == grants.end()) {
    grants.push_back(role->id);
  }
  role->assignableRoles = std::move(grants);
  // This flag can only move the default to this role. Leaving it out or sending false does not
  // take the default away, so a channel is not left without one.
  if (getBool(cmd, "makeDefault").value_or(false)) rights.defaultRoleId = role->id;
  const std::string savedId = role->id;
  touch("channel", channel->id);
  channelChangedLocked(turn, *channel);
  reply(turn, json::object{{"type", "channelRolesSaved"}, {"room", channel->id}, {"roleId", savedId}});
}

// Removes the role and then each reference to it: in other roles' grants, in members' grants, in
// members' roles and in room overrides. A new place that stores role ids must be cleared here too,
// or it would keep naming a role that findRole no longer knows.
void ChatService::deleteChannelRole(Turn& turn, const json::object& cmd) {
  Channel* channel = channelLocked(getString(cmd, "room"));
  if (channel == nullptr || !isMember(*channel, turn.from.userId)) return replyError(turn, "deleteChannelRole", "Канал не найден");
  if (channel->owner != turn.from.userId) return replyError(turn, "deleteChannelRole", "Недостаточно прав");
  ChannelRoles& rights = channel->rights;
  const std::string roleId = getString(cmd, "roleId");
  if (findRole(rights, roleId) == nullptr) return replyError(turn, "deleteChannelRole", "Роль не найдена");
  // Refusing this keeps defaultRoleId from naming a deleted role; the owner has to make another
  // role the default first.
  if (roleId == rights.defaultRoleId) return replyError(turn, "deleteChannelRole", "Роль по умолчанию нельзя удалить");
  std::erase_if(rights.roles, [&](const ChannelRole& r) { return r.id == roleId; });
  for (auto& r : rights.roles) std::erase(r.assignableRoles, roleId);
  for (auto& [member, grants] : rights.memberAssignableRoles) std::erase(grants, roleId);
  // Members who had the role lose their entry and are not given another role id, so roleOf decides
  // for them as for anyone without a role of their own.
  std::erase_if(rights.memberRoles, [&](const auto& entry) { return entry.second == roleId; });
  for (auto& [room, byRole] : rights.roleOverrides) byRole.erase(roleId);
  touch("channel", channel->id);
  channelChangedLocked(turn, *channel);
  reply(turn, json::object{{"type", "channelRolesSaved"}, {"room", channel->id}, {"roleId", roleId}});
}

// Changes one role's overrides in one room. Each listed permission is set with true or false, or
// goes back to the channel's value with null; permissions that are not listed keep their override.
void ChatService::editRoomRole(Turn& turn, const json::object& cmd) {
  const Conversation* room = conversationLocked(getString(cmd, "room"));
  // A direct chat, or a channel conversation of another kind, is answered as an unknown room,
  // since overrides exist only for rooms.
  Channel* channel = room != nullptr && room->kind == Conversation::Kind::Room ? channelLocked(room->channelId) : nullptr;
  if (channel == nullptr || !isMember(*channel, turn.from.userId)) return replyError(turn, "editRoomRole", "Комната не найдена");
  if (channel->owner != turn.from.userId) return replyError(turn, "editRoomRole", "Недостаточно прав");
  const std::string roleId = getString(cmd, "roleId");
  if (findRole(channel->rights, roleId) == nullptr) return replyError(turn, "editRoomRole", "Роль не найдена");
  const json::value* changes = cmd.if_contains("permissionChanges");
  if (changes == nullptr || !changes->is_object()) return replyError(turn, "editRoomRole", "Неверный список прав");
  const auto& room_permissions = roomPermissions();
  // The whole list is checked before anything is applied, so one bad name or value cannot leave
  // half of the changes in place.
  for (const auto& [name, value] : changes->as_object()) {
    const bool overridable = std::find(room_permissions.begin(), room_permissions.end(), std::string_view(name)) != room_permissions.end();
    if (!overridable || !(value.is_bool() || value.is_null())) return replyError(turn, "editRoomRole", "Неверный список прав");
  }
  // operator[] adds the room and role entries when they are missing, so a command with only nulls
  // could leave empty maps behind; the two erasures after the loop remove them.
  auto& overrides = channel->rights.roleOverrides[room->id][roleId];
  for (const auto& [name, value] : changes->as_object()) {
    if (value.is_null()) {
      overrides.erase(std::string(name));
    } else {
      overrides[std::string(name)] = value.as_bool();
    }
  }
  // From here on the reference "overrides" may point to an erased map and must not be used.
  if (overrides.empty()) channel->rights.roleOverrides[room->id].erase(roleId);
  if (channel->rights.roleOverrides[room->id].empty()) channel->rights.roleOverrides.erase(room->id);
  touch("channel", channel->id);
  channelChangedLocked(turn, *channel);
  reply(turn, json::object{{"type", "roomRoleSaved"}, {"room", room->id}, {"roleId", roleId}});
}

// A member follows either a role or individual rights, and this command switches between the two.
// With roleId it gives the role and drops the individual entries; without it, it stores individual
// rights and drops the role. Both branches must keep clearing the other side, or a member would
// have two sources of rights.
void ChatService::setMemberPermissionsCommand(Turn& turn, const json::object& cmd) {
  Channel* channel = channelLocked(getString(cmd, "room"));
  if (channel == nullptr || !isMember(*channel, turn.from.userId)) return replyError(turn, "setMemberPermissions", "Канал не найден");
  const bool owner = channel->owner == turn.from.userId;
  if (!holdsLocked(*channel, turn.from.userId, "assignRole")) return replyError(turn, "setMemberPermissions", "Недостаточно прав");
  const ChatUser* target = userByFriendIdLocked(getString(cmd, "friendId"));
  // Nobody changes the owner's rights or their own this way, not even a holder of assignRole.
  if (target == nullptr || target->id == channel->owner || target->id == turn.from.userId || !isMember(*channel, target->id)) {
    return replyError(turn, "setMemberPermissions", "Участник не найден");
  }
  ChannelRoles& rights = channel->rights;
  const std::string targetId = target->id;
  if (const json::value* roleValue = cmd.if_contains("roleId"); roleValue != nullptr) {
    // A roleId that is present but not a string becomes empty and fails as an unknown role, so it
    // cannot slip into the branch for individual rights.
    const std::string roleId = roleValue->is_string() ? std::string(roleValue->as_string()) : std::string();
    if (findRole(rights, roleId) == nullptr) return replyError(turn, "setMemberPermissions", "Роль не найдена");
    if (!owner) {
      // Someone other than the owner can give just the roles on their own assignable list; holding
      // assignRole alone is not enough.
      const auto mine = memberAssignable(rights, turn.from.userId);
      if (std::find(mine.begin(), mine.end(), roleId) == mine.end()) return replyError(turn, "setMemberPermissions", "Недостаточно прав");
    }
    rights.memberRoles[targetId] = roleId;
    rights.memberPermissions.erase(targetId);
    rights.memberAssignableRoles.erase(targetId);
  } else {
    // Individual rights bypass every role, so only the owner hands them out.
    if (!owner) return replyError(turn, "setMemberPermissions", "Недостаточно прав");
    const auto permissions = getStrings(cmd, "permissions");
    const auto assignable = getStrings(cmd, "assignableRoles");
    if (!permissions || !assignable) return replyError(turn, "setMemberPermissions", "Неверный список прав");
    rights.memberRoles.erase(targetId);
    // An empty list is stored as well: it means that the member has no individual permissions,
    // which differs from having no entry.
    rights.memberPermissions[targetId] = knownPermissions(*permissions);
    rights.memberAssignableRoles[targetId] = existingRoles(rights, *assignable);
  }
  touch("channel", channel->id);
  channelChangedLocked(turn, *channel);
  reply(turn, json::object{{"type", "memberPermissionsSaved"}, {"room", channel->id}, {"friendId", target->friendId}});
}

// Unlike setMemberPermissions, this lets members with the right set a badge on themselves. The
// owner is refused as a target, in line with badgeOfMemberLocked, which shows none for them.
void ChatService::setMemberBadgeCommand(Turn& turn, const json::object& cmd) {
  Channel* channel = channelLocked(getString(cmd, "room"));
  if (channel == nullptr || !isMember(*channel, turn.from.userId)) return replyError(turn, "setMemberBadge", "Канал не найден");
  if (!holdsLocked(*channel, turn.from.userId, "setMemberBadge")) return replyError(turn, "setMemberBadge", "Недостаточно прав");
  const ChatUser* target = userByFriendIdLocked(getString(cmd, "friendId"));
  if (target == nullptr || target->id == channel->owner || !isMember(*channel, target->id)) {
    return replyError(turn, "setMemberBadge", "Участник не найден");
  }
  const auto badge = commandBadge(cmd);
  if (!badge) return replyError(turn, "setMemberBadge", "Текст бейджа должен содержать от 1 до 32 символов");
  // "{}" removes the manual badge instead of storing an empty one, so manualBadges holds only
  // badges with a label.
  if (badge->empty()) {
    channel->rights.manualBadges.erase(target->id);
  } else {
    channel->rights.manualBadges[target->id] = *badge;
  }
  touch("channel", channel->id);
  channelChangedLocked(turn, *channel);
  reply(turn, json::object{{"type", "memberBadgeSaved"}, {"room", channel->id}, {"friendId", target->friendId}});
}

}  // namespace mervik::devserver
