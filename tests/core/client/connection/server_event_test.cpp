#include "core/client/connection/server_event.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mervik {
namespace {

TEST(ServerEventEnvelope, ReadsTheEnvelopeKeys) {
  const std::string text =
      R"({"type":"state","self":"me","attachmentCopies":true,"attachmentCopyChecks":false,"confirmDelivery":true,)"
      R"("chatRoom":"room-1","fileKey":"fk","steamAudience":"friends","subject":"sub","name":"Имя \"Q\"",)"
      R"("incoming":[{"id":1},{"id":2}],"friendId":"f1","avatars":{"f0":"k0","f1":"k1"},"key":"a\u0062c",)"
      R"("image":"/9j/","friends":[{"name":"ignored"}]})";
  auto e = decodeServerEvent(text);
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ(e->type, "state");
  EXPECT_EQ(e->self, "me");
  EXPECT_TRUE(e->attachmentCopies);
  EXPECT_FALSE(e->attachmentCopyChecks);
  EXPECT_TRUE(e->confirmDelivery);
  EXPECT_EQ(e->chatRoom, "room-1");
  EXPECT_EQ(e->fileKey, "fk");
  EXPECT_EQ(e->steamAudience, "friends");
  EXPECT_EQ(e->subject, "sub");
  EXPECT_EQ(e->name, "Имя \"Q\"");  // escapes resolved
  EXPECT_EQ(e->incoming, 2u);
  EXPECT_EQ(e->friendId, "f1");
  EXPECT_TRUE(e->hasAvatars);
  EXPECT_EQ(e->ownAvatar, "k1");
  EXPECT_EQ(e->key, "abc");
  EXPECT_EQ(e->image, "/9j/");

  // Views stay valid when the event is moved.
  ServerEvent moved = std::move(*e);
  EXPECT_EQ(moved.name, "Имя \"Q\"");
  EXPECT_EQ(moved.key, "abc");
}

TEST(ServerEventEnvelope, MissingNullAndRepeatedKeys) {
  struct Case {
    const char* name;
    std::string text;
    std::string_view type;
    bool confirm;
    std::size_t incoming;
    bool hasAvatars;
    std::string_view ownAvatar;
  };
  const std::vector<Case> cases = {
      {"empty object", "{}", "", false, 0, false, ""},
      {"nulls read as missing",
       R"({"type":null,"confirmDelivery":null,"incoming":null,"avatars":null,"friendId":null})", "", false, 0, false,
       ""},
      {"the last of repeated keys counts", R"({"type":1,"type":"message","confirmDelivery":true,"confirmDelivery":false})",
       "message", false, 0, false, ""},
      {"an escaped name matches", R"({"ty\u0070e":"x","incoming":[1,2,3]})", "x", false, 3, false, ""},
      {"names match exactly", R"({"Type":"x","INCOMING":[1]})", "", false, 0, false, ""},
      {"avatars without an own entry", R"({"friendId":"me","avatars":{"other":"k"}})", "", false, 0, true, ""},
      {"own entry null", R"({"friendId":"me","avatars":{"me":null}})", "", false, 0, true, ""},
      {"last own entry counts", R"({"avatars":{"me":"old","me":"new"},"friendId":"me"})", "", false, 0, true, "new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = decodeServerEvent(c.text);
    ASSERT_TRUE(e) << e.error().text();
    EXPECT_EQ(e->type, c.type);
    EXPECT_EQ(e->confirmDelivery, c.confirm);
    EXPECT_EQ(e->incoming, c.incoming);
    EXPECT_EQ(e->hasAvatars, c.hasAvatars);
    EXPECT_EQ(e->ownAvatar, c.ownAvatar);
  }
}

// An event of `type` whose member "v" opens containers until the whole event nests `levels`
// deep (the event object itself is the first level).
std::string nestedEvent(std::string_view type, std::size_t levels, std::string_view member = "v") {
  std::string text = R"({"type":")" + std::string(type) + R"(",")" + std::string(member) + "\":";
  for (std::size_t i = 1; i < levels; ++i) text += i % 2 ? "[" : "{\"k\":";
  text += "0";
  for (std::size_t i = levels - 1; i >= 1; --i) text += i % 2 ? "]" : "}";
  return text + "}";
}

// The envelope asks only for an object of its shape: what lies beside its keys may nest as
// deeply as a server would ever nest it, and only a bound far beyond that refuses it.
TEST(ServerEventEnvelope, DepthOfTheRestDoesNotMatter) {
  const struct {
    std::size_t levels;
    const char* member;
    bool accepted;
  } cases[] = {
      {2, "v", true},
      {64, "v", true},
      {65, "v", true},
      {1000, "v", true},
      {kServerEventLimits.maxDepth, "v", true},
      {kServerEventLimits.maxDepth + 1, "v", false},
      {kServerEventLimits.maxDepth * 4, "v", false},
      // Inside an envelope key that is read, the same bound holds.
      {65, "incoming", true},
      {kServerEventLimits.maxDepth + 1, "incoming", false},
  };
  for (const auto& c : cases) {
    const std::string text = nestedEvent("deep", c.levels, c.member);
    SCOPED_TRACE(std::to_string(c.levels) + " levels in " + c.member);
    auto e = decodeServerEvent(text);
    ASSERT_EQ(e.has_value(), c.accepted);
    if (e) {
      EXPECT_EQ(e->type, "deep");
    }
  }
  // Deep entries beside the own avatar.
  const std::string avatars = R"({"type":"state","friendId":"f1","avatars":{"f1":"k1","f2":null,"x":null},"deep":)" +
                              nestedEvent("x", 200) + "}";
  auto e = decodeServerEvent(avatars);
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ(e->ownAvatar, "k1");
}

TEST(ServerEventEnvelope, RefusesOtherShapes) {
  for (const std::string text : {
           "", "[]", "\"state\"", "null", "{", R"({"type":"x"} trailing)", R"({"type":"x",})", R"({"type":1})",
           R"({"self":true})", R"({"confirmDelivery":"yes"})", R"({"attachmentCopies":1})", R"({"incoming":{}})",
           R"({"incoming":3})", R"({"avatars":[]})", R"({"avatars":{"f":1}})", R"({"avatars":{"f":{}}})",
           R"({"friendId":["x"]})", R"({"image":false})", "{\"name\":\"\xff\"}", R"({"n":1e400})"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(decodeServerEvent(text));
  }
}

}  // namespace
}  // namespace mervik
