// A channel's roles and member rights.

#include "devserver/chat/channel_roles.hpp"

#include <algorithm>

#include <boost/json/array.hpp>

#include "devserver/json_util.hpp"

namespace mervik::devserver {
namespace json = boost::json;

namespace {

// Works out what a channel member may do, and converts the channel's roles to and from JSON. A
// member follows either a role or individual rights: roleOf makes that choice, and
// memberPermissions, memberAssignable and memberBadge build on it. An entry in
// ChannelRoles::memberPermissions, even an empty one, takes the member out of the role system.
// ensureDefaultRole gives everyone else a role to fall back on, so it has to run on a new channel
// and after loading, as readRoles does at its end.
constexpr std::string_view kDefaultRoleId = "role-member";
constexpr std::string_view kDefaultRoleName = "Участник";

json::array stringList(const std::vector<std::string>& v) {
  json::array a;
  for (const auto& s : v) a.emplace_back(s);
  return a;
}

// When getStrings gives no list the result is an empty one, so callers cannot tell the two cases
// apart.
std::vector<std::string> stringsOf(const json::object& o, std::string_view key) {
  return getStrings(o, key).value_or(std::vector<std::string>{});
}

// A badge counts as empty by its label alone, so a colour without a label is not written.
json::object badgeJson(const RoleBadge& b) { return b.empty() ? json::object{} : json::object{{"label", b.label}, {"color", b.color}}; }

RoleBadge readBadge(const json::value* v) {
  if (v == nullptr || !v->is_object()) return {};
  return {getString(v->as_object(), "label"), getString(v->as_object(), "color")};
}

}  // namespace

const std::vector<std::string_view>& allPermissions() {
  // The names double as command names: ChatService::editChannel passes the command type straight
  // to the rights check, so renaming an entry here means renaming the command too. The views point
  // at string literals and stay valid for the whole run.
  static const std::vector<std::string_view> all = {
      "invite",       "removeChannelMember", "setMemberBadge", "assignRole",         "renameChannel",
      "setChannelAvatar", "viewRoom",        "enterRoom",      "createRoom",         "moveRoom",
      "renameRoom",   "setRoomIcon",         "deleteRoom",     "addReactions",       "sendMessages",
      "restrictChatMembers", "deleteChatMessages", "joinVoice", "muteMembers",       "removeVoiceMember"};
  return all;
}

const std::vector<std::string_view>& roomPermissions() {
  // A subset of allPermissions. Rights over the channel as a whole, such as "invite", "createRoom"
  // and "moveRoom", are left out, and so is "deleteRoom".
  static const std::vector<std::string_view> room = {"viewRoom",     "enterRoom",    "renameRoom",          "setRoomIcon",
                                                     "addReactions", "sendMessages", "restrictChatMembers", "deleteChatMessages",
                                                     "joinVoice",    "muteMembers",  "removeVoiceMember"};
  return room;
}

bool knownPermission(std::string_view name) {
  const auto& all = allPermissions();
  return std::find(all.begin(), all.end(), name) != all.end();
}

void ensureDefaultRole(ChannelRoles& roles) {
  // An id that names no existing role counts as missing and is replaced below.
  if (!roles.defaultRoleId.empty() && findRole(roles, roles.defaultRoleId) != nullptr) return;
  // With roles present the first one becomes the default and none is added: roles "a" and "b" with
  // a default of "x" end up with "a".
  if (!roles.roles.empty()) {
    roles.defaultRoleId = roles.roles.front().id;
    return;
  }
  ChannelRole member;
  member.id = std::string(kDefaultRoleId);
  member.name = std::string(kDefaultRoleName);
  member.permissions = {"invite", "viewRoom", "enterRoom", "addReactions", "sendMessages", "joinVoice"};
  // Growing the vector can move its elements, so pointers obtained from findRole or roleOf before
  // this call must not be used after it.
  roles.roles.push_back(std::move(member));
  roles.defaultRoleId = std::string(kDefaultRoleId);
}

const ChannelRole* findRole(const ChannelRoles& roles, const std::string& roleId) {
  // The first match wins if two roles share an id. The pointer refers into roles.roles and lasts
  // only until that vector changes.
  auto it = std::find_if(roles.roles.begin(), roles.roles.end(), [&](const ChannelRole& r) { return r.id == roleId; });
  return it == roles.roles.end() ? nullptr : &*it;
}

const ChannelRole* roleOf(const ChannelRoles& roles, const std::string& memberId) {
  // Individual rights are looked at first, so they hide a role still recorded in memberRoles.
  if (roles.memberPermissions.contains(memberId)) return nullptr;
  auto it = roles.memberRoles.find(memberId);
  if (it != roles.memberRoles.end()) {
    // An assignment to a role that no longer exists falls through to the default role instead of
    // leaving the member without one.
    if (const ChannelRole* r = findRole(roles, it->second)) return r;
  }
  return findRole(roles, roles.defaultRoleId);
}

std::set<std::string> memberPermissions(const ChannelRoles& roles, const std::string& memberId, const std::string& roomId) {
  std::set<std::string> held;
  const ChannelRole* role = roleOf(roles, memberId);
  // Individual rights replace the role's permissions and are not merged with them: an empty list
  // means no permissions at all.
  if (auto own = roles.memberPermissions.find(memberId); own != roles.memberPermissions.end()) {
    held.insert(own->second.begin(), own->second.end());
  } else if (role != nullptr) {
    held.insert(role->permissions.begin(), role->permissions.end());
  }
  // Room overrides are stored per role, so a member with individual rights, whose role is null,
  // has the same rights in each room.
  if (roomId.empty() || role == nullptr) return held;
  auto room = roles.roleOverrides.find(roomId);
  if (room == roles.roleOverrides.end()) return held;
  auto overrides = room->second.find(role->id);
  if (overrides == room->second.end()) return held;
  // Overrides adjust the role's set one name at a time, and names not listed keep the channel's
  // answer. A role with viewRoom and sendMessages, overridden by sendMessages = false and
  // muteMembers = true, ends with viewRoom and muteMembers.
  for (const auto& [name, allowed] : overrides->second) {
    if (allowed) {
      held.insert(name);
    } else {
      held.erase(name);
    }
  }
  return held;
}

std::vector<std::string> memberAssignable(const ChannelRoles& roles, const std::string& memberId) {
  if (auto own = roles.memberAssignableRoles.find(memberId); own != roles.memberAssignableRoles.end()) return own->second;
  // Individual rights without a list of their own mean no assignable roles; the default role's
  // list must not leak in.
  if (roles.memberPermissions.contains(memberId)) return {};
  const ChannelRole* role = roleOf(roles, memberId);
  return role == nullptr ? std::vector<std::string>{} : role->assignableRoles;
}

RoleBadge memberBadge(const ChannelRoles& roles, const std::string& memberId) {
  // A manual badge applies to members with individual rights as well, who have no role to take one
  // from.
  if (auto it = roles.manualBadges.find(memberId); it != roles.manualBadges.end()) return it->second;
  const ChannelRole* role = roleOf(roles, memberId);
  return role == nullptr ? RoleBadge{} : role->badge;
}

// All four maps keyed by member id are cleared, so someone who is invited again starts with the
// default role. A new map keyed by member id has to be cleared here too. Overrides are keyed by
// role and stay.
void forgetMember(ChannelRoles& roles, const std::string& memberId) {
  roles.memberRoles.erase(memberId);
  roles.memberPermissions.erase(memberId);
  roles.memberAssignableRoles.erase(memberId);
  roles.manualBadges.erase(memberId);
}

// The counterpart of readRoles: the keys must match those read there, so a new field needs a
// change in both.
json::object rolesJson(const ChannelRoles& roles) {
  json::array list;
  for (const auto& r : roles.roles) {
    list.push_back(json::object{{"id", r.id},
                                {"name", r.name},
                                {"permissions", stringList(r.permissions)},
                                {"assignableRoles", stringList(r.assignableRoles)},
                                {"badge", badgeJson(r.badge)}});
  }
  json::object memberRoles, memberPerms, memberAssignable, badges, overrides;
  for (const auto& [m, r] : roles.memberRoles) memberRoles[m] = r;
  for (const auto& [m, p] : roles.memberPermissions) memberPerms[m] = stringList(p);
  for (const auto& [m, p] : roles.memberAssignableRoles) memberAssignable[m] = stringList(p);
  for (const auto& [m, b] : roles.manualBadges) badges[m] = badgeJson(b);
  for (const auto& [room, byRole] : roles.roleOverrides) {
    json::object o;
    for (const auto& [role, perms] : byRole) {
      json::object p;
      for (const auto& [name, allowed] : perms) p[name] = allowed;
      o[role] = std::move(p);
    }
    overrides[room] = std::move(o);
  }
  return json::object{{"roles", std::move(list)},
                      {"defaultRoleId", roles.defaultRoleId},
                      {"memberRoles", std::move(memberRoles)},
                      {"memberPermissions", std::move(memberPerms)},
                      {"memberAssignableRoles", std::move(memberAssignable)},
                      {"manualBadges", std::move(badges)},
                      {"roleOverrides", std::move(overrides)}};
}

// Lenient by design of its checks: entries of the wrong JSON type are skipped one by one and the
// rest is still loaded.
ChannelRoles readRoles(const json::object& o) {
  ChannelRoles roles;
  auto objectAt = [&o](std::string_view key) -> const json::object* {
    const json::value* v = o.if_contains(key);
    return v != nullptr && v->is_object() ? &v->as_object() : nullptr;
  };
  if (const json::value* list = o.if_contains("roles"); list != nullptr && list->is_array()) {
    for (const auto& v : list->as_array()) {
      if (!v.is_object()) continue;
      const auto& r = v.as_object();
      ChannelRole role{getString(r, "id"), getString(r, "name"), stringsOf(r, "permissions"), stringsOf(r, "assignableRoles"),
                       readBadge(r.if_contains("badge"))};
      // A role without an id could not be referred to by members or overrides, so it is left out.
      if (!role.id.empty()) roles.roles.push_back(std::move(role));
    }
  }
  roles.defaultRoleId = getString(o, "defaultRoleId");
  if (const auto* m = objectAt("memberRoles")) {
    for (const auto& [k, v] : *m) {
      if (v.is_string()) roles.memberRoles[std::string(k)] = std::string(v.as_string());
    }
  }
  if (const auto* m = objectAt("memberPermissions")) {
    // The entry is created even if its value gives no strings. Such a member then has individual
    // rights with nothing in them, not the default role.
    for (const auto& [k, v] : *m) roles.memberPermissions[std::string(k)] = stringsOf(*m, k);
  }
  if (const auto* m = objectAt("memberAssignableRoles")) {
    for (const auto& [k, v] : *m) roles.memberAssignableRoles[std::string(k)] = stringsOf(*m, k);
  }
  if (const auto* m = objectAt("manualBadges")) {
    for (const auto& [k, v] : *m) {
      RoleBadge b = readBadge(&v);
      // Without an entry memberBadge shows the role's badge.
      if (!b.empty()) roles.manualBadges[std::string(k)] = b;
    }
  }
  if (const auto* m = objectAt("roleOverrides")) {
    for (const auto& [room, byRole] : *m) {
      if (!byRole.is_object()) continue;
      for (const auto& [role, perms] : byRole.as_object()) {
        if (!perms.is_object()) continue;
        for (const auto& [name, allowed] : perms.as_object()) {
          // operator[] creates the room and role levels on demand, so a room whose overrides hold
          // no boolean leaves no entry behind.
          if (allowed.is_bool()) roles.roleOverrides[std::string(room)][std::string(role)][std::string(name)] = allowed.as_bool();
        }
      }
    }
  }
  // Has to come last, as it checks the loaded default id against the loaded roles.
  ensureDefaultRole(roles);
  return roles;
}

}  // namespace mervik::devserver
