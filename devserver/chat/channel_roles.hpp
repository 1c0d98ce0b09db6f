#pragma once
// A channel's roles and member rights: what each member may do, and how they are stored.

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

namespace mervik::devserver {

struct RoleBadge {
  std::string label;
  std::string color;
  bool empty() const { return label.empty(); }
};

struct ChannelRole {
  std::string id;
  std::string name;
  std::vector<std::string> permissions;
  std::vector<std::string> assignableRoles;
  RoleBadge badge;
};

struct ChannelRoles {
  std::vector<ChannelRole> roles;
  std::string defaultRoleId;
  std::map<std::string, std::string> memberRoles;                             // member id → role id
  std::map<std::string, std::vector<std::string>> memberPermissions;          // individual rights
  std::map<std::string, std::vector<std::string>> memberAssignableRoles;      // with individual rights
  std::map<std::string, RoleBadge> manualBadges;                              // member id → badge
  std::map<std::string, std::map<std::string, std::map<std::string, bool>>> roleOverrides;  // room → role → permission
};

// Every permission a channel knows, and those a room may override.
const std::vector<std::string_view>& allPermissions();
const std::vector<std::string_view>& roomPermissions();
bool knownPermission(std::string_view name);

// Gives a channel without roles its default one, which members start with.
void ensureDefaultRole(ChannelRoles& roles);

const ChannelRole* findRole(const ChannelRoles& roles, const std::string& roleId);
// The role a member holds: their own or the default one; null with individual rights.
const ChannelRole* roleOf(const ChannelRoles& roles, const std::string& memberId);
// A non-owner member's permissions in the channel, or in one of its rooms when roomId is given.
std::set<std::string> memberPermissions(const ChannelRoles& roles, const std::string& memberId,
                                        const std::string& roomId = {});
std::vector<std::string> memberAssignable(const ChannelRoles& roles, const std::string& memberId);
// The badge a member shows: the manual one, else their role's.
RoleBadge memberBadge(const ChannelRoles& roles, const std::string& memberId);
// Forgets a member who left the channel.
void forgetMember(ChannelRoles& roles, const std::string& memberId);

boost::json::object rolesJson(const ChannelRoles& roles);
ChannelRoles readRoles(const boost::json::object& o);

}  // namespace mervik::devserver
