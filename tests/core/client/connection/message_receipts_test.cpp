#include "core/client/connection/message_receipts.hpp"

#include <gtest/gtest.h>

#include "util/json.hpp"

namespace mervik {
namespace {

TEST(DeliveryConfirmation, Table) {
  struct Case {
    const char* event;
    const char* own;
    const char* expected;  // nullptr: no confirmation
  };
  const Case cases[] = {
      {R"({"room":"r1","messages":[{"id":"a","friendId":"2"},{"id":"b","friendId":"2","receipt":"read"}]})", "1",
       R"({"messageIds":["a"],"room":"r1","type":"delivered"})"},
      {R"({"room":"r1","messages":[{"id":"a","friendId":"1"}],"message":{"id":"b","friendId":"1"}})", "1", nullptr},
      {R"({"room":"r1","messages":[{"id":"a","friendId":"3"}],"message":{"id":"b","friendId":"2"}})", "1",
       R"({"messageIds":["a","b"],"room":"r1","type":"delivered"})"},
      {R"({"ROOM":"r1","Message":{"ID":"x","FRIENDID":"2"}})", "1", R"({"messageIds":["x"],"room":"r1","type":"delivered"})"},
      {R"({"room":"","message":{"id":"x","friendId":"2"}})", "1", nullptr},
      {R"({"room":"r1","message":{"id":"x","friendId":"2"}})", "", nullptr},
      {R"({"room":5,"message":{"id":"x","friendId":"2"}})", "1", nullptr},
      {R"({"room":"r1","messages":"nope"})", "1", nullptr},
      {R"({"room":"r1","message":{"id":"","friendId":"2"}})", "1", nullptr},
      {R"({"room":"r1","messages":[null,{"id":"q","friendId":"2","receipt":null}]})", "1",
       R"({"messageIds":["q"],"room":"r1","type":"delivered"})"},
  };
  for (const auto& c : cases) {
    auto event = parseJson(c.event);
    ASSERT_TRUE(event.has_value()) << c.event;
    auto got = deliveryConfirmation(*event, c.own);
    if (c.expected == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.event << " -> " << got.value_or("");
    } else {
      ASSERT_TRUE(got.has_value()) << c.event;
      EXPECT_EQ(*got, c.expected);
    }
  }
}

}  // namespace
}  // namespace mervik
