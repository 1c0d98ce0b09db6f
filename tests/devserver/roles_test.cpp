// Channel roles and member rights: who may change them, what a member gains from a role, and
// what each member's "state" shows.

#include <gtest/gtest.h>

#include "devserver_fixture.hpp"
#include "support/temp_dir.hpp"

namespace mervik::test {
namespace {

// Plays out a channel with an owner and two ordinary members over three chat connections and
// checks both the replies and the states that follow. RolesTest builds the channel in SetUp; its
// tests then create roles with makeRole, hand them out with giveRole and use refusal for commands
// that must fail. The reply to a change goes to the one who made it, while the member concerned
// learns of it from a new state, so tests wait for that state before they use or miss a right.
// RolesStoreTest does its own setup, since it needs a data folder and a restart.
class RolesTest : public DevServerFixture {
 protected:
  // Leaves the channel with A as owner and B and C on the default role. The accounts and
  // friendships come before the clients, and the first states are read before the channel is made.
  void SetUp() override {
    DevServerFixture::SetUp();
    a_ = account("a@example.org", "Анна");
    b_ = account("b@example.org", "Борис");
    c_ = account("c@example.org", "Вера");
    befriend(a_, b_);
    befriend(a_, c_);
    ca_ = chat(a_);
    cb_ = chat(b_);
    cc_ = chat(c_);
    ca_->state();
    cb_->state();
    cc_->state();
    // The targets are member ids, whereas the role and badge commands name people by friendId.
    ca_->send({{"type", "create"}, {"browse", true}, {"name", "Клуб"}, {"targets", json::array{b_.memberId, c_.memberId}}});
    auto state = ca_->state([](const json::object& s) { return !objects(s, "rooms").empty(); });
    channel_ = str(objects(state, "rooms").at(0), "id");
    defaultRole_ = str(objects(state, "rooms").at(0), "defaultRoleId");
    // Takes the history that follows the creation, so that it isn't left over for a test that
    // waits for events of its own.
    ca_->expect("history");
    // B and C must see the channel before a test begins; otherwise their first command could come
    // before they know of it.
    cb_->state([this](const json::object& s) { return findById(objects(s, "rooms"), channel_).has_value(); });
    cc_->state([this](const json::object& s) { return findById(objects(s, "rooms"), channel_).has_value(); });
  }

  // Saves a new role as the owner; its id.
  std::string makeRole(const std::string& name, const json::array& permissions, const json::array& assignable = {},
                       const json::object& badge = {}) {
    // An empty roleId asks for a new role, and the server's reply carries the id it chose. The
    // permissions are sent as given, even names the server doesn't know.
    ca_->send({{"type", "saveChannelRole"}, {"room", channel_}, {"roleId", ""}, {"name", name}, {"editRoomAccess", true},
               {"makeDefault", false}, {"badge", badge}, {"permissions", permissions}, {"assignableRoles", assignable}});
    return str(ca_->expect("channelRolesSaved"), "roleId");
  }
  // Waits only for the confirmation to `by`. The receiver's state may come later, so a caller that
  // needs the new right in effect there waits on that client as well.
  void giveRole(ChatClient& by, const Account& to, const std::string& roleId) {
    by.send({{"type", "setMemberPermissions"}, {"room", channel_}, {"friendId", to.friendId}, {"roleId", roleId}});
    EXPECT_EQ(str(by.expect("memberPermissionsSaved"), "friendId"), to.friendId);
  }
  // Looks at the viewer's own rights for the whole channel; overrides for single rooms are kept
  // elsewhere in the record and don't count here. A channel absent from the state gives false, so
  // a wait for a lost right would also end if the channel itself vanished.
  static bool holds(const json::object& state, const std::string& channel, const std::string& permission) {
    auto ch = findById(objects(state, "rooms"), channel);
    if (!ch) return false;
    for (const auto& p : ch->at("permissions").as_array()) {
      if (p.as_string() == permission) return true;
    }
    return false;
  }
  // The error text for `command`, sent by `by`.
  static std::string refusal(ChatClient& by, const json::object& command) {
    by.send(command);
    // The error names the command it answers, and comparing that with the one sent keeps an
    // unrelated error from passing as the refusal.
    auto e = by.expect("error");
    EXPECT_EQ(str(e, "command"), str(command, "type"));
    return str(e, "text");
  }

  Account a_, b_, c_;
  // One client for each of a_, b_ and c_, in that order; ca_ speaks for the owner.
  std::unique_ptr<ChatClient> ca_, cb_, cc_;
  std::string channel_;
  std::string defaultRole_;
};

// The same command is tried by B three times: refused on the default role, accepted with the new
// role, refused again once the default role is back.
TEST_F(RolesTest, RoleGivesItsRightAndBadgeUntilTakenAway) {
  ASSERT_FALSE(defaultRole_.empty());
  EXPECT_EQ(refusal(*cb_, {{"type", "renameChannel"}, {"room", channel_}, {"name", "Захват"}}), "Недостаточно прав");

  // Only the first of the two rights exists. The role is saved all the same, and the check below
  // expects the unknown name to be dropped from it.
  const std::string editor = makeRole("Редактор", {"renameChannel", "unknownRight"}, {}, {{"label", "Ред"}, {"color", "#ff9e71"}});
  giveRole(*ca_, b_, editor);
  auto forB = cb_->state([this](const json::object& s) { return holds(s, channel_, "renameChannel"); });
  auto record = *findById(objects(forB, "rooms"), channel_);
  EXPECT_EQ(str(record.at("memberRoles").as_object(), b_.friendId), editor);
  auto role = *findById(objects(record, "roles"), editor);
  // The extra parentheses keep the macro from splitting the braces at a comma.
  EXPECT_EQ(role.at("permissions").as_array(), (json::array{"renameChannel"}));
  EXPECT_EQ(str(role.at("badge").as_object(), "label"), "Ред");

  // The owner's roster shows the badge the role carries.
  auto forA = ca_->state([this](const json::object& s) {
    // A state from before the role was given has B in the roster without a badge, so the wait is
    // for the badge and not just for the member.
    auto m = findById(objects(s, "channelMembers"), b_.friendId, "friendId");
    return m && m->contains("badge");
  });
  EXPECT_EQ(str(findById(objects(forA, "channelMembers"), b_.friendId, "friendId")->at("badge").as_object(), "color"), "#ff9e71");

  cb_->send({{"type", "renameChannel"}, {"room", channel_}, {"name", "Новый клуб"}});
  cb_->expect("channelEdited");

  // There is no command here for taking a role away; giving the default role replaces the one
  // held.
  giveRole(*ca_, b_, defaultRole_);
  cb_->state([this](const json::object& s) { return !holds(s, channel_, "renameChannel"); });
  EXPECT_EQ(refusal(*cb_, {{"type", "renameChannel"}, {"room", channel_}, {"name", "Захват"}}), "Недостаточно прав");
}

TEST_F(RolesTest, MemberWithoutRightsIsRefusedEveryChange) {
  // The commands below name a role that exists and a real member, so the refusals come from B's
  // missing rights and not from a wrong id.
  const std::string role = makeRole("Гость", {"viewRoom"});
  const std::vector<json::object> commands = {
      {{"type", "saveChannelRole"}, {"room", channel_}, {"roleId", ""}, {"name", "Своя"}, {"makeDefault", false},
       {"badge", json::object{}}, {"permissions", json::array{}}, {"assignableRoles", json::array{}}},
      {{"type", "deleteChannelRole"}, {"room", channel_}, {"roleId", role}},
      {{"type", "setMemberPermissions"}, {"room", channel_}, {"friendId", c_.friendId}, {"roleId", role}},
      {{"type", "setMemberBadge"}, {"room", channel_}, {"friendId", c_.friendId}, {"badge", json::object{{"label", "X"}, {"color", "#000000"}}}},
      {{"type", "removeChannelMember"}, {"room", channel_}, {"friendId", c_.friendId}},
  };
  for (const auto& command : commands) EXPECT_EQ(refusal(*cb_, command), "Недостаточно прав") << str(command, "type");
}

// B gets a role that may hand out just one other role, and the test tries what lies within that
// limit and beyond it.
TEST_F(RolesTest, DelegatedRightsReachOnlyTheirRoles) {
  const std::string helper = makeRole("Помощник", {"viewRoom"});
  const std::string other = makeRole("Другая", {"viewRoom"});
  // The last argument lists what a holder may assign: helper is in it and other is not.
  const std::string lead = makeRole("Старший", {"assignRole", "setMemberBadge"}, {helper});
  giveRole(*ca_, b_, lead);
  auto forB = cb_->state([this](const json::object& s) { return holds(s, channel_, "assignRole"); });
  EXPECT_EQ(findById(objects(forB, "rooms"), channel_)->at("assignableRoles").as_array(), (json::array{helper.c_str()}));

  // B acts as the giver here; this is the one assignment that the lead role allows.
  giveRole(*cb_, c_, helper);
  // The role exists and C is a member, but the role is outside B's assignable list.
  EXPECT_EQ(refusal(*cb_, {{"type", "setMemberPermissions"}, {"room", channel_}, {"friendId", c_.friendId}, {"roleId", other}}),
            "Недостаточно прав");
  // Rights given one by one, without a role, are refused too; otherwise B could pass on
  // renameChannel, which the lead role doesn't include.
  EXPECT_EQ(refusal(*cb_, {{"type", "setMemberPermissions"}, {"room", channel_}, {"friendId", c_.friendId},
                           {"permissions", json::array{"renameChannel"}}, {"assignableRoles", json::array{}}}),
            "Недостаточно прав");
  // The role would be allowed, but the target is the owner, whom this command treats as no member
  // at all.
  EXPECT_EQ(refusal(*cb_, {{"type", "setMemberPermissions"}, {"room", channel_}, {"friendId", a_.friendId}, {"roleId", helper}}),
            "Участник не найден");

  cb_->send({{"type", "setMemberBadge"}, {"room", channel_}, {"friendId", c_.friendId}, {"badge", json::object{{"label", "Новичок"}, {"color", "#8faac9"}}}});
  cb_->expect("memberBadgeSaved");
  // A badge given by hand is stored under the member's friendId in manualBadges, apart from badges
  // that come with a role. C sees it in the state without asking.
  cc_->state([this](const json::object& s) {
    auto ch = findById(objects(s, "rooms"), channel_);
    return ch && ch->at("manualBadges").as_object().contains(c_.friendId);
  });
}

// B's role can create and delete rooms but not rename them, so each of the three commands is
// checked against its own right.
TEST_F(RolesTest, RoomRightsComeFromTheRole) {
  EXPECT_EQ(refusal(*cb_, {{"type", "createRoom"}, {"room", channel_}, {"name", "Своя"}}), "Недостаточно прав");
  giveRole(*ca_, b_, makeRole("Строитель", {"createRoom", "deleteRoom"}));
  // Both rights come with the same role, so seeing one of them is enough.
  cb_->state([this](const json::object& s) { return holds(s, channel_, "deleteRoom"); });
  cb_->send({{"type", "createRoom"}, {"room", channel_}, {"name", "Своя"}});
  cb_->expect("channelEdited");
  // The room's id is read from the state, so the wait is for the state that lists the new room.
  auto state = cb_->state([this](const json::object& s) {
    auto ch = findById(objects(s, "rooms"), channel_);
    return ch && !objects(*ch, "rooms").empty();
  });
  const std::string room = str(objects(*findById(objects(state, "rooms"), channel_), "rooms").at(0), "id");
  // B made this room, yet that gives no right to rename it.
  EXPECT_EQ(refusal(*cb_, {{"type", "renameRoom"}, {"room", room}, {"name", "Чужая"}}), "Недостаточно прав");
  cb_->send({{"type", "deleteRoom"}, {"room", room}});
  cb_->state([this](const json::object& s) {
    auto ch = findById(objects(s, "rooms"), channel_);
    return ch && objects(*ch, "rooms").empty();
  });
}

// The owner has the rights, so these commands fail on their content, each with its own text. The
// label has 33 characters, one over the limit of 32, and the role name is a single space, which
// counts as empty although its length is 1.
TEST_F(RolesTest, OwnerEditsAreChecked) {
  const std::vector<std::pair<json::object, std::string>> refused = {
      {{{"type", "deleteChannelRole"}, {"room", channel_}, {"roleId", defaultRole_}}, "Роль по умолчанию нельзя удалить"},
      {{{"type", "deleteChannelRole"}, {"room", channel_}, {"roleId", "role-none"}}, "Роль не найдена"},
      {{{"type", "setMemberPermissions"}, {"room", channel_}, {"friendId", b_.friendId}, {"roleId", "role-none"}}, "Роль не найдена"},
      {{{"type", "setMemberBadge"}, {"room", channel_}, {"friendId", b_.friendId},
        {"badge", json::object{{"label", std::string(33, 'x')}, {"color", "#000000"}}}},
       "Текст бейджа должен содержать от 1 до 32 символов"},
      {{{"type", "saveChannelRole"}, {"room", channel_}, {"roleId", ""}, {"name", " "}, {"makeDefault", false},
        {"badge", json::object{}}, {"permissions", json::array{}}, {"assignableRoles", json::array{}}},
       "Название роли должно содержать от 1 до 32 символов"},
  };
  for (const auto& [command, text] : refused) EXPECT_EQ(refusal(*ca_, command), text) << str(command, "type");
}

// Changes the default role for one room and checks that B's rights in the channel as a whole stay
// as they were.
TEST_F(RolesTest, RoomOverrideTakesARightInThatRoomOnly) {
  ca_->send({{"type", "createRoom"}, {"room", channel_}, {"name", "Тихая"}});
  ca_->expect("channelEdited");
  auto state = ca_->state([this](const json::object& s) {
    auto ch = findById(objects(s, "rooms"), channel_);
    return ch && !objects(*ch, "rooms").empty();
  });
  const std::string room = str(objects(*findById(objects(state, "rooms"), channel_), "rooms").at(0), "id");
  // False takes the right away in this room, while null stands for no override: the record checked
  // below holds sendMessages alone, with no entry for enterRoom.
  ca_->send({{"type", "editRoomRole"}, {"room", room}, {"roleId", defaultRole_},
             {"permissionChanges", json::object{{"sendMessages", false}, {"enterRoom", nullptr}}}});
  EXPECT_EQ(str(ca_->expect("roomRoleSaved"), "roleId"), defaultRole_);
  // Overrides are keyed by room id, so the entry for this room shows that B's state includes the
  // change.
  auto forB = cb_->state([&](const json::object& s) {
    auto ch = findById(objects(s, "rooms"), channel_);
    return ch && ch->at("permissionOverrides").as_object().contains(room);
  });
  auto ch = *findById(objects(forB, "rooms"), channel_);
  EXPECT_EQ(ch.at("permissionOverrides").at(room).as_object(), (json::object{{"sendMessages", false}}));
  // The channel-wide list still has the right; only the override for the room says otherwise.
  EXPECT_TRUE(holds(forB, channel_, "sendMessages"));
  // Renaming the channel isn't a right that a room can override, so even the owner gets an error
  // about the list.
  EXPECT_EQ(refusal(*ca_, {{"type", "editRoomRole"}, {"room", room}, {"roleId", defaultRole_},
                           {"permissionChanges", json::object{{"renameChannel", true}}}}),
            "Неверный список прав");
}

// Kept apart from RolesTest, whose SetUp prepares its channel before a test could choose a data
// folder.
class RolesStoreTest : public DevServerFixture {
 protected:
  void SetUp() override {}  // the test starts the server with its data folder
  devserver::DevServerOptions withData() {
    devserver::DevServerOptions options;
    options.dataDir = dir_.path() / "data";
    return options;
  }
  TempDir dir_;
};

// Saves a role with a badge, gives it to B, adds a badge by hand and reads these back through B
// after a restart.
TEST_F(RolesStoreTest, RolesAndBadgesSurviveARestart) {
  startServer(withData());
  const Account a = account("a@example.org", "Анна");
  const Account b = account("b@example.org", "Борис");
  befriend(a, b);
  std::string channel;
  std::string roleId;
  {
    auto ca = chat(a);
    ca->state();
    ca->send({{"type", "create"}, {"browse", false}, {"name", "Клуб"}, {"targets", json::array{b.memberId}}});
    channel = str(objects(ca->state([](const json::object& s) { return !objects(s, "rooms").empty(); }), "rooms").at(0), "id");
    ca->send({{"type", "saveChannelRole"}, {"room", channel}, {"roleId", ""}, {"name", "Редактор"}, {"makeDefault", false},
              {"badge", json::object{{"label", "Ред"}, {"color", "#ff9e71"}}}, {"permissions", json::array{"renameChannel"}},
              {"assignableRoles", json::array{}}});
    roleId = str(ca->expect("channelRolesSaved"), "roleId");
    ca->send({{"type", "setMemberPermissions"}, {"room", channel}, {"friendId", b.friendId}, {"roleId", roleId}});
    ca->expect("memberPermissionsSaved");
    // The two badges have different labels, "Ред" from the role and "Свой" by hand, so the checks
    // after the restart can tell them apart.
    ca->send({{"type", "setMemberBadge"}, {"room", channel}, {"friendId", b.friendId}, {"badge", json::object{{"label", "Свой"}, {"color", "#8faac9"}}}});
    ca->expect("memberBadgeSaved");
  }
  stopServer();
  startServer(withData());
  auto cb = chat(b);
  // B connects with the token from before the restart and waits until the channel saved earlier
  // shows up in a state.
  auto record = *findById(objects(cb->state([&](const json::object& s) { return findById(objects(s, "rooms"), channel).has_value(); }), "rooms"), channel);
  EXPECT_EQ(str(record.at("memberRoles").as_object(), b.friendId), roleId);
  EXPECT_EQ(str(record.at("manualBadges").at(b.friendId).as_object(), "label"), "Свой");
  EXPECT_EQ(str(findById(objects(record, "roles"), roleId)->at("badge").as_object(), "label"), "Ред");
  // Renaming shows that the restored role still gives its right and isn't merely listed.
  cb->send({{"type", "renameChannel"}, {"room", channel}, {"name", "Новый клуб"}});
  cb->expect("channelEdited");
}

}  // namespace
}  // namespace mervik::test
