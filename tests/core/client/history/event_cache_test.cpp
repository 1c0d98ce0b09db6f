// The event cache against a real history store: server events as the server sends them go
// through the filter and one write transaction each, and come back through the page's reader.

#include "core/client/history/event_cache.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cctype>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/client/history/history_page.hpp"
#include "core/client/history/history_store.hpp"
#include "core/client/history/local_history.hpp"
#include "support/temp_dir.hpp"
#include "util/hex.hpp"
#include "util/random.hpp"

namespace mervik {
namespace {

namespace json = boost::json;

// The active account in these tests. feed and read both pass it on, so a state whose subject is
// someone else is refused.
constexpr std::string_view kAccount = "alice@example.org";

// Values are compared as JSON text, so strings keep their quotes and an explicit null ("null")
// differs from an absent member.
std::string str(const json::value& value) { return json::serialize(value); }

// A "message" event for `room`; `extra` is appended inside the message object (",\"k\":v,…").
std::string messageEvent(std::string_view room, std::string_view id, std::string_view time, std::string_view extra = "") {
  // The arguments go into the text unescaped, so they must not contain quotes or backslashes,
  // apart from extra, which is JSON itself and has to start with a comma when it is not empty.
  return R"({"type":"message","room":")" + std::string(room) + R"(","message":{"id":")" + std::string(id) +
         R"(","time":")" + std::string(time) + R"(","text":"text of )" + std::string(id) + "\"" + std::string(extra) + "}}";
}

// The n-th minute of a day, as the server formats it.
std::string minute(int n) {
  // minute(61) gives "2024-05-01T01:01:00Z". Values from 0 to 1439 stay within the day.
  char text[32];
  std::snprintf(text, sizeof text, "2024-05-01T%02d:%02d:00Z", n / 60, n % 60);
  return text;
}

std::string stateEvent(std::string_view rosterJson, std::string_view subject = kAccount) {
  return R"({"type":"state","subject":")" + std::string(subject) + "\"" + std::string(rosterJson) + "}";
}

class EventCacheTest : public ::testing::Test {
 protected:
  // Some tests run several cases and call TearDown and SetUp by hand between them. That gives a
  // new key and a new store, but temporaryChat keeps its value.
  void SetUp() override {
    history = newLocalHistory(SecretBytes(randomBytes(32)));
    // A fresh file each time: cases that start over get a new key, which cannot read the old file.
    auto store = HistoryStore::open(dir.path() / ("history-" + std::to_string(files++) + ".db"));
    ASSERT_TRUE(store) << store.error().text();
    history.db = *store;
  }
  void TearDown() override { history.wipe(); }

  // What the read loop does with one raw event: filter, admit, apply in one transaction.
  // Answers false when the event was skipped.
  bool feed(const std::string& raw) {
    // json::parse throws on malformed text, so feed takes valid JSON only; broken input is tested
    // on cacheableEvent directly.
    auto parsed = json::parse(raw);
    const std::string type(parsed.as_object().at("type").as_string());
    auto event = cacheableEvent(type, raw);
    // admitCachedEvent also updates temporaryChat, so the order in which a test feeds its events
    // matters. A true answer means the event passed the filter, not that something was stored.
    if (!event || !admitCachedEvent(type, *event, kAccount, temporaryChat)) return false;
    auto applied = applyCachedEvent(history, type, *event);
    EXPECT_TRUE(applied) << raw << ": " << applied.error().text();
    return true;
  }
  void feedAll(const std::vector<std::string>& events) {
    for (const std::string& event : events) feed(event);
  }

  // An empty room asks for the saved state instead of messages, and an empty before for the newest
  // page.
  Result<json::object> read(std::string_view room, std::string_view before = "", const LocalCopyCheck& localCopy = {}) {
    return readLocalHistory(history, {kAccount, history.session, room, before}, localCopy);
  }

  // Every stored message of `room`, oldest first, through all local pages.
  std::vector<json::object> allMessages(std::string_view room) {
    std::vector<json::object> pages;
    std::string before;
    // The limit ends the loop if a cursor ever stops moving; 100 pages of 50 messages are far more
    // than a test stores.
    for (int guard = 0; guard < 100; ++guard) {
      auto page = read(room, before);
      EXPECT_TRUE(page) << page.error().text();
      if (!page) break;
      std::vector<json::object> messages;
      for (const json::value& m : page->at("messages").as_array()) messages.push_back(m.as_object());
      // Pages come newest first but are sorted oldest first inside, so each one goes in front of
      // what was collected.
      pages.insert(pages.begin(), messages.begin(), messages.end());
      const json::value* next = page->if_contains("before");
      if (!next) break;
      before = std::string(next->as_string());
    }
    return pages;
  }

  std::vector<std::string> ids(std::string_view room) {
    std::vector<std::string> out;
    for (const json::object& m : allMessages(room)) out.emplace_back(m.at("id").as_string());
    return out;
  }

  // Searches what paging returns, so a message that is in the store but cannot be reached through
  // the pages counts as absent.
  std::optional<json::object> stored(std::string_view room, std::string_view id) {
    for (json::object& m : allMessages(room)) {
      if (m.at("id").as_string() == id) return m;
    }
    return std::nullopt;
  }

  // The stored message key of `id` in `room`.
  Bytes keyOf(std::string_view room, std::string_view id) {
    Bytes found;
    EXPECT_TRUE(history.db->view([&](HistoryReadTx& tx) -> Result<void> {
      // Next to the messages the room's bucket holds an index: the byte 'i' followed by the digest
      // of "id:" and the message id leads to the message key. This has to match the layout the
      // cache writes.
      Bytes index{'i'};
      const Bytes digest = history.digest("id:" + std::string(id));
      index.insert(index.end(), digest.begin(), digest.end());
      auto value = tx.get(history.roomBucket(room), index);
      if (value && *value) found = **value;
      return {};
    }));
    return found;
  }

  test::TempDir dir;
  LocalHistory history;
  // The chat of the ongoing call, as recorded by the last admitted state; empty when there is no
  // call.
  std::string temporaryChat;
  int files = 0;
};

TEST(EventCacheFilter, OnlyChatChangingEventsThatDecodeAsObjects) {
  struct Case {
    // The type is handed over separately and not looked up in the raw text, so "{}" passes under a
    // known type, while "Message" fails because case counts. The raw text must parse as a JSON
    // object: arrays, strings, cut-off and empty text are skipped.
    std::string_view type;
    std::string_view raw;
    bool cached;
  };
  const Case cases[] = {
      {"state", R"({"type":"state"})", true},
      {"history", R"({"type":"history","room":"r"})", true},
      {"historyPage", R"({"type":"historyPage"})", true},
      {"message", R"({"type":"message"})", true},
      {"messageEdited", "{}", true},
      {"messageDeleted", "{}", true},
      {"messagePreview", "{}", true},
      {"messageReceipt", "{}", true},
      {"pollUpdated", "{}", true},
      {"reactionsUpdated", "{}", true},
      {"typing", R"({"type":"typing","room":"r"})", false},
      {"presence", "{}", false},
      {"Message", "{}", false},
      {"", "{}", false},
      {"message", "[1,2]", false},
      {"message", R"({"type":"message")", false},
      {"message", "\"text\"", false},
      {"message", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cacheableEvent(c.type, c.raw).has_value(), c.cached) << c.type << " " << c.raw;
  }
}

TEST(EventCacheFilter, StateOfTheActiveAccountRecordsTheCallChat) {
  // An event is refused when its room equals the temporary chat, and a missing room counts as "".
  // With no call both are empty, so a roomless message is refused; once "call-1" is recorded, the
  // same message passes. A state of another subject, or without one, is refused and leaves the
  // recorded chat as it was.
  struct Step {
    std::string_view type;
    std::string_view raw;
    bool admitted;
    // An admitted state overwrites the recorded chat even when it has no usable call id: the
    // number 7 and a missing call both clear it.
    std::string_view temporaryChatAfter;
  };
  // One sequence: the temporary chat carries over from one event to the next.
  const Step steps[] = {
      {"message", R"({"room":""})", false, ""},  // no room while no call: nothing to mirror
      {"message", R"({})", false, ""},
      {"message", R"({"room":"general"})", true, ""},
      {"state", R"({"subject":"bob@example.org","call":{"id":"call-1"}})", false, ""},
      {"state", R"({"call":{"id":"call-1"}})", false, ""},
      {"state", R"({"subject":"alice@example.org","call":{"id":"call-1"}})", true, "call-1"},
      {"message", R"({"room":"call-1"})", false, "call-1"},
      {"messageReceipt", R"({"room":"call-1","messageIds":["x"]})", false, "call-1"},
      {"message", R"({"room":"general"})", true, "call-1"},
      {"message", R"({})", true, "call-1"},
      {"state", R"({"subject":"alice@example.org","call":{"id":7}})", true, ""},
      {"state", R"({"subject":"alice@example.org","call":{"id":"call-2"}})", true, "call-2"},
      {"state", R"({"subject":"alice@example.org"})", true, ""},
      {"message", R"({"room":"call-1"})", true, ""},
  };
  std::string temporaryChat;
  for (const Step& step : steps) {
    auto event = json::parse(step.raw).as_object();
    EXPECT_EQ(admitCachedEvent(step.type, event, kAccount, temporaryChat), step.admitted) << step.type << " " << step.raw;
    EXPECT_EQ(temporaryChat, step.temporaryChatAfter) << step.raw;
  }
}

TEST(EventCacheKeys, MessageKeysSortByTimeThenArrival) {
  // A key is 17 bytes: 'm' (6d), eight bytes of nanoseconds since 1970 and eight of sequence, both
  // big-endian, so byte order is time order and then arrival order. One second and 2 ns is
  // 1000000002, or 3b9aca02, and sequence 258 is 0102. The offset is applied first: 01:00:01+01:00
  // is the same instant as 00:00:01Z.
  struct Case {
    std::string_view time;
    std::uint64_t sequence;
    std::string_view hex;
  };
  // A time that does not parse, an impossible date such as 30 February and the year 1 share one
  // fixed value. It starts with a1, above 7f, so it sorts after the keys of ordinary times from
  // 1970 on.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 1, "6d00000000000000000000000000000001"},
      {"1970-01-01T00:00:01.000000002Z", 258, "6d000000003b9aca020000000000000102"},
      {"1970-01-01T01:00:01+01:00", 3, "6d000000003b9aca000000000000000003"},
      {"1969-12-31T23:59:59Z", 1, "6dffffffffc46536000000000000000001"},
      {"not a time", 5, "6da1b203eb3d1a00000000000000000005"},
      {"", 5, "6da1b203eb3d1a00000000000000000005"},
      {"0001-01-01T00:00:00Z", 5, "6da1b203eb3d1a00000000000000000005"},
      {"2024-02-30T00:00:00Z", 1, "6da1b203eb3d1a00000000000000000001"},
  };
  for (const Case& c : cases) {
    const Bytes key = messageKey(c.time, c.sequence);
    EXPECT_EQ(hexEncode(key), c.hex) << c.time;
    EXPECT_TRUE(isMessageKey(key));
  }
  // Both the length of 17 and the leading 'm' are needed; the three keys here each break one of
  // them.
  EXPECT_FALSE(isMessageKey(Bytes{'m'}));
  EXPECT_FALSE(isMessageKey(Bytes(17, 'n')));
  EXPECT_FALSE(isMessageKey(Bytes(18, 'm')));
}

TEST_F(EventCacheTest, OfflineStateDropsLivePresenceAndKeepsTheRoster) {
  // The event mixes members that are kept with live ones that are dropped at several levels:
  // online, voiceMembers and count in a room, onlineMembers in a nested one, location in a direct
  // chat, steamGame in a friend. "self" is not cleaned that way and keeps its online flag. At the
  // top level, incoming and the unknown member vanish.
  ASSERT_TRUE(feed(stateEvent(R"(,"name":"Alice","friendId":"F1","self":{"id":"u1","online":true},
      "chatRoom":"general","room":"general","incoming":[{"id":"x"}],
      "rooms":[{"id":"general","name":"General","online":3,"voiceMembers":["u2"],"count":5,"canEnter":true,
                "rooms":[{"id":"sub","onlineMembers":["u3"],"topic":"kept"}]}],
      "directChats":[{"id":"dm1","away":true,"location":"home","lastMessage":{"text":"hi"}}],
      "friends":[{"id":"u2","steamGame":"Go","platforms":["pc"],"nick":"Bob"}],
      "attachmentModes":{"images":true},"about":"me","unknownRosterPart":1)")));

  auto state = read("");
  ASSERT_TRUE(state) << state.error().text();
  const json::value expected = json::parse(R"({"type":"state","chatRoom":"","rosterRoom":"","room":"",
      "subject":"alice@example.org","name":"Alice","friendId":"F1","self":{"id":"u1","online":true},
      "rooms":[{"id":"general","name":"General","canEnter":true,"rooms":[{"id":"sub","topic":"kept"}]}],
      "directChats":[{"id":"dm1","lastMessage":{"text":"hi"}}],
      "friends":[{"id":"u2","nick":"Bob"}],"attachmentModes":{"images":true},"about":"me"})");
  json::object want = expected.as_object();
  // The reader adds the session token to the answer; it is what later message reads have to
  // present.
  want["localSession"] = history.session;
  EXPECT_EQ(json::value(*state), json::value(want)) << str(*state);

  // Without rooms the record still lists none; another account's state never replaces it.
  ASSERT_TRUE(feed(stateEvent(R"(,"name":"Alice 2")")));
  EXPECT_FALSE(feed(stateEvent(R"(,"name":"Bob")", "bob@example.org")));
  state = read("");
  ASSERT_TRUE(state);
  EXPECT_EQ(str(state->at("name")), R"("Alice 2")");
  EXPECT_EQ(str(state->at("rooms")), "[]");
  // A new state replaces the whole record rather than merging into it: directChats from the first
  // one is gone.
  EXPECT_FALSE(state->contains("directChats"));
}

// The offline roster always holds a list of rooms, whatever the server put there.
TEST(EventCacheState, RoomsAreAlwaysAList) {
  const struct {
    const char* rooms;  // the member as it appears in the event, or "" for none
    const char* stored;
  } cases[] = {
      {"", "[]"},
      {R"(,"rooms":null)", "[]"},
      {R"(,"rooms":"general")", "[]"},
      {R"(,"rooms":{"id":"general"})", "[]"},
      {R"(,"rooms":[])", "[]"},
      {R"(,"rooms":[{"id":"general","online":2}])", R"([{"id":"general"}])"},
  };
  // A list is the one shape taken over, cleaned of live members; null, text, an object and a
  // missing member all end as an empty list.
  for (const auto& c : cases) {
    const json::object event = json::parse(stateEvent(c.rooms)).as_object();
    const json::object state = offlineState(event);
    ASSERT_TRUE(state.contains("rooms")) << c.rooms;
    EXPECT_EQ(str(state.at("rooms")), c.stored) << c.rooms;
  }
}

TEST_F(EventCacheTest, MessagesWithoutAUsableIdAreNotStored) {
  // Four single messages fail on an empty, null, numeric and missing id. The history page shows
  // that one bad entry is skipped without losing the good one beside it, and that an olderMessage
  // with an empty id is ignored.
  feedAll({R"({"type":"message","room":"r","message":{"id":"","time":"2024-05-01T00:01:00Z"}})",
           R"({"type":"message","room":"r","message":{"id":null,"time":"2024-05-01T00:02:00Z"}})",
           R"({"type":"message","room":"r","message":{"id":7,"time":"2024-05-01T00:03:00Z"}})",
           R"({"type":"message","room":"r","message":{"time":"2024-05-01T00:04:00Z"}})",
           R"({"type":"history","room":"r","before":"c1","messages":[{"id":"","time":"2024-05-01T00:05:00Z"},)"
           R"({"id":"kept","time":"2024-05-01T00:06:00Z"}],"olderMessage":{"id":"","time":"2024-05-01T00:00:00Z"}})",
           // Deleting or editing "" touches nothing.
           R"({"type":"messageEdited","room":"r","messageId":"","text":"x"})",
           R"({"type":"messageDeleted","room":"r","messageId":""})"});
  EXPECT_EQ(ids("r"), std::vector<std::string>{"kept"});
}

TEST_F(EventCacheTest, StateReadFailsWithoutTheActiveAccountsRecord) {
  auto missing = read("");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is(missing.error(), errHistoryUnavailable));

  // Stored directly, past the filter: a state of another account is still never shown.
  ASSERT_TRUE(applyCachedEvent(history, "state", json::parse(stateEvent("", "bob@example.org")).as_object()));
  auto other = read("");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), "Локальная история недоступна");
  // Bob can read the record, so it was stored and the refusal above comes from the reader's check
  // of the account.
  auto forBob = readLocalHistory(history, {"bob@example.org", "", "", ""}, {});
  EXPECT_TRUE(forBob) << (forBob ? "" : forBob.error().text());
}

TEST_F(EventCacheTest, AKnownMessageKeepsItsPlaceAndItsReceipt) {
  feedAll({messageEvent("r", "a", minute(1), R"(,"receipt":"delivered")"), messageEvent("r", "b", minute(2)),
           R"({"type":"messageReceipt","room":"r","messageIds":["a"],"receipt":"read"})"});
  const Bytes keyA = keyOf("r", "a");
  ASSERT_FALSE(keyA.empty());
  // The same message again, later in time and with an older receipt: it stays first and read.
  ASSERT_TRUE(feed(messageEvent("r", "a", minute(30), R"(,"receipt":"delivered","extra":{"k":1})")));
  EXPECT_EQ(ids("r"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(keyOf("r", "a"), keyA);
  auto a = stored("r", "a");
  ASSERT_TRUE(a);
  EXPECT_EQ(str(a->at("receipt")), R"("read")");
  EXPECT_EQ(str(a->at("extra")), R"({"k":1})");
  // The stored time is the new one while the key still carries minute 1, so a record's time member
  // does not tell its place in the list.
  EXPECT_EQ(str(a->at("time")), "\"" + minute(30) + "\"");
}

TEST_F(EventCacheTest, AStoredReceiptNeverGoesBackWhenTheMessageComesAgain) {
  struct Case {
    std::string_view storedReceipt;  // "" for none
    std::string_view newReceipt;     // "" for none
    std::string_view expected;       // JSON of "receipt", "" when absent
  };
  // A repeat without a receipt keeps "read" and "delivered" but not "sent". A repeat that names
  // one wins unless "read" is stored, so "delivered" can still turn into "sent".
  const Case cases[] = {
      {"read", "delivered", R"("read")"}, {"read", "", R"("read")"},          {"delivered", "", R"("delivered")"},
      {"delivered", "read", R"("read")"}, {"delivered", "sent", R"("sent")"}, {"", "delivered", R"("delivered")"},
      {"sent", "", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "m" + std::to_string(n++);
    auto receipt = [](std::string_view r) { return r.empty() ? std::string() : R"(,"receipt":")" + std::string(r) + "\""; };
    feedAll({messageEvent("r", id, minute(n), receipt(c.storedReceipt)), messageEvent("r", id, minute(n), receipt(c.newReceipt))});
    auto m = stored("r", id);
    ASSERT_TRUE(m) << id;
    const json::value* got = m->if_contains("receipt");
    EXPECT_EQ(got ? str(*got) : "", c.expected) << c.storedReceipt << " then " << c.newReceipt;
  }
  EXPECT_EQ(ids("r").size(), std::size(cases));
}

TEST_F(EventCacheTest, ReceiptEventsNeverTurnReadBack) {
  struct Case {
    std::string_view storedReceipt;
    std::string_view eventReceipt;  // JSON member text, "" to leave it out
    std::string_view expected;
  };
  // An event without a receipt member writes null over "delivered", while "read" stays.
  const Case cases[] = {
      {"delivered", R"(,"receipt":"read")", R"("read")"},
      {"read", R"(,"receipt":"delivered")", R"("read")"},
      {"sent", R"(,"receipt":"delivered")", R"("delivered")"},
      {"delivered", "", "null"},
      {"read", "", R"("read")"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "m" + std::to_string(n++);
    // The number 7 and the unknown id come first, so the test fails if either one stops the work
    // before the real id.
    feedAll({messageEvent("r", id, minute(n), R"(,"receipt":")" + std::string(c.storedReceipt) + "\""),
             R"({"type":"messageReceipt","room":"r","messageIds":[7,"unknown",")" + id + "\"]" + std::string(c.eventReceipt) + "}"});
    auto m = stored("r", id);
    ASSERT_TRUE(m);
    EXPECT_EQ(str(m->at("receipt")), c.expected) << c.storedReceipt << " " << c.eventReceipt;
  }
  // Receipts for unknown or non-string identifiers store nothing.
  EXPECT_EQ(ids("r").size(), std::size(cases));
}

TEST_F(EventCacheTest, MessagesListByTimeAndAnUnparsableTimeAsNewest) {
  // In UTC d is 09:00 and comes first, then b at .25 s. a and e share a time and keep their order
  // of arrival. future has a valid time and stays below bad and notime, which both get the
  // fallback time and also follow arrival. The two messages without a string id are not listed.
  feedAll({messageEvent("r", "a", "2024-05-01T10:00:00.5Z"), messageEvent("r", "bad", "yesterday"),
           messageEvent("r", "b", "2024-05-01T10:00:00.25Z"), messageEvent("r", "d", "2024-05-01T12:00:00+03:00"),
           messageEvent("r", "e", "2024-05-01T10:00:00.5Z"), messageEvent("r", "future", "2200-01-01T00:00:00Z"),
           R"({"type":"message","room":"r","message":{"id":"notime","text":"x"}})",
           R"({"type":"message","room":"r","message":{"text":"no id"}})",
           R"({"type":"message","room":"r","message":{"id":5,"text":"numeric id"}})"});
  EXPECT_EQ(ids("r"), (std::vector<std::string>{"d", "b", "a", "e", "future", "bad", "notime"}));
  // A message's own record comes back as stored, every member included.
  auto a = stored("r", "a");
  ASSERT_TRUE(a);
  EXPECT_EQ(json::value(*a), json::parse(R"({"id":"a","time":"2024-05-01T10:00:00.5Z","text":"text of a"})"));
}

TEST_F(EventCacheTest, EditsRewriteRepliesQuotesAndDeletionsRemoveThem) {
  struct Case {
    std::string name;
    std::string event;
    std::optional<std::string> parentText;  // nullopt: the parent is gone
    std::optional<std::string> quote;       // the first reply's quote, nullopt: none
  };
  // With a quote the edit passes it on to replies that already have one; without it their quote is
  // removed, as it is on deletion.
  const std::vector<Case> cases = {
      {"edit with quote",
       R"({"type":"messageEdited","room":"r","messageId":"p","text":"new","revision":2,"quote":{"text":"new"}})",
       R"("new")", R"({"text":"new"})"},
      {"edit without quote", R"({"type":"messageEdited","room":"r","messageId":"p","text":"new","revision":2})",
       R"("new")", std::nullopt},
      {"deletion", R"({"type":"messageDeleted","room":"r","messageId":"p"})", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    // q1 is the reply that must change. q2 has no quote and may not gain one, q3 answers another
    // message, and q4 uses the same parent id in another room, where the event does not reach.
    feedAll({messageEvent("r", "p", minute(1), R"(,"preview":{"url":"u"},"revision":1)"),
             messageEvent("r", "q1", minute(2), R"(,"replyTo":"p","quote":{"text":"old"})"),
             messageEvent("r", "q2", minute(3), R"(,"replyTo":"p")"),
             messageEvent("r", "q3", minute(4), R"(,"replyTo":"other","quote":{"text":"other"})"),
             messageEvent("elsewhere", "q4", minute(5), R"(,"replyTo":"p","quote":{"text":"old"})"), c.event});
    auto parent = stored("r", "p");
    ASSERT_EQ(parent.has_value(), c.parentText.has_value());
    if (parent) {
      EXPECT_EQ(str(parent->at("text")), *c.parentText);
      EXPECT_EQ(str(parent->at("revision")), "2");
      // An edit removes the stored preview along with the old text.
      EXPECT_FALSE(parent->contains("preview"));
    }
    auto q1 = stored("r", "q1");
    ASSERT_TRUE(q1);
    const json::value* quote = q1->if_contains("quote");
    EXPECT_EQ(quote ? std::optional<std::string>(str(*quote)) : std::nullopt, c.quote);
    EXPECT_FALSE(stored("r", "q2")->contains("quote"));
    EXPECT_EQ(str(stored("r", "q3")->at("quote")), R"({"text":"other"})");
    EXPECT_EQ(str(stored("elsewhere", "q4")->at("quote")), R"({"text":"old"})");
    EXPECT_EQ(ids("r").size(), c.parentText ? 4u : 3u);
  }
}

TEST_F(EventCacheTest, ADeletedReplyLeavesLaterEditsOfItsParentAlone) {
  // The edit comes after the reply is gone: passing the new quote on must not bring q back or fail
  // because it is missing. Deleting an id that was never stored is no error either.
  feedAll({messageEvent("r", "p", minute(1)), messageEvent("r", "q", minute(2), R"(,"replyTo":"p","quote":{"text":"old"})"),
           R"({"type":"messageDeleted","room":"r","messageId":"q"})",
           R"({"type":"messageEdited","room":"r","messageId":"p","text":"new","quote":{"text":"new"}})",
           R"({"type":"messageDeleted","room":"r","messageId":"never-stored"})"});
  EXPECT_EQ(ids("r"), (std::vector<std::string>{"p"}));
  EXPECT_EQ(str(stored("r", "p")->at("text")), R"("new")");
  EXPECT_EQ(str(stored("r", "p")->at("revision")), "null");
}

TEST_F(EventCacheTest, UpdatesReplaceTheirMemberOfAStoredMessageOnly) {
  struct Case {
    std::string event;
    std::string member;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {R"({"type":"messagePreview","room":"r","messageId":"a","preview":{"title":"T"}})", "preview", R"({"title":"T"})"},
      {R"({"type":"messagePreview","room":"r","messageId":"a"})", "preview", "null"},
      {R"({"type":"pollUpdated","room":"r","messageId":"a","poll":{"votes":[1,2]}})", "poll", R"({"votes":[1,2]})"},
      {R"({"type":"reactionsUpdated","room":"r","messageId":"a","reactions":[{"emoji":"👍","count":2}]})", "reactions",
       R"([{"emoji":"👍","count":2}])"},
      {R"({"type":"reactionsUpdated","room":"r","messageId":"a"})", "reactions", "null"},
  };
  // Stored once, outside the loop: the cases change one message in turn, and custom has to survive
  // them all.
  feed(messageEvent("r", "a", minute(1), R"(,"custom":[1])"));
  for (const Case& c : cases) {
    feed(c.event);
    // The same update for an unknown message stores nothing.
    std::string unknown = c.event;
    // 15 is the length of "messageId":"a" with its quotes. Each event must contain exactly this
    // text, since replace throws when find returns npos.
    unknown.replace(unknown.find(R"("messageId":"a")"), 15, R"("messageId":"z")");
    feed(unknown);
    auto a = stored("r", "a");
    ASSERT_TRUE(a);
    // A missing member is written as null, replacing the value from the case before.
    EXPECT_EQ(str(a->at(c.member)), c.expected) << c.event;
    EXPECT_EQ(str(a->at("custom")), "[1]");
    EXPECT_EQ(ids("r"), (std::vector<std::string>{"a"}));
  }
}

TEST_F(EventCacheTest, PagesFromTheServerDeleteWhatVanishedInTheirSpan) {
  struct Case {
    std::string name;
    std::vector<std::string> events;  // after messages a–e (minutes 1–5) and the newest page
    std::vector<std::string> expected;
  };
  auto pageOf = [](std::string type, std::string members) { return R"({"type":")" + type + R"(","room":"r")" + members + "}"; };
  auto msg = [](std::string_view id, int at) {
    return R"({"id":")" + std::string(id) + R"(","time":")" + minute(at) + R"("})";
  };
  // The newest page: the server keeps only c (d and e vanished) and announces cursor "c2" there.
  const std::string newest = pageOf("history", R"(,"messages":[)" + msg("c", 3) + R"(],"before":"c2")");
  // A page deletes the local messages in its span that it does not list. The newest page spans
  // from its first message upwards, so [c] removes d and e and leaves a and b; with an empty
  // before there is nothing older on the server and the span starts at the beginning. A before
  // that is missing or not a string, or historyUnavailable, switches deletion off.
  const std::vector<Case> cases = {
      {"newest page without d and e", {pageOf("history", R"(,"messages":[)" + msg("c", 3) + R"(],"before":"c2")")},
       {"a", "b", "c"}},
      {"newest page that is also the oldest", {pageOf("history", R"(,"messages":[],"before":"")")}, {}},
      {"same page, history unavailable",
       {pageOf("history", R"(,"messages":[],"before":"","historyUnavailable":true)")},
       {"a", "b", "c", "d", "e"}},
      {"page without before", {pageOf("history", R"(,"messages":[])")}, {"a", "b", "c", "d", "e"}},
      {"page with a non-string before", {pageOf("history", R"(,"messages":[],"before":null)")}, {"a", "b", "c", "d", "e"}},
      {"newest page adds messages",
       {pageOf("history", R"(,"messages":[)" + msg("b", 2) + "," + msg("x", 6) + R"(],"before":"c1")")},
       {"a", "b", "x"}},
      {"oldest page up to the page that asked for it",
       {newest, pageOf("historyPage", R"(,"requestedBefore":"c2","messages":[)" + msg("a", 1) + R"(],"before":"")")},
       {"a", "c"}},
      {"oldest page deletes below its first message too",
       {newest, pageOf("historyPage", R"(,"requestedBefore":"c2","messages":[)" + msg("b", 2) + R"(],"before":"")")},
       {"b", "c"}},
      {"older page with older pages still on the server",
       {newest, pageOf("historyPage", R"(,"requestedBefore":"c2","messages":[)" + msg("b", 2) + R"(],"before":"c1")")},
       {"a", "b", "c"}},
      {"older page whose cursor is unknown deletes nothing",
       {newest, pageOf("historyPage", R"(,"requestedBefore":"zz","messages":[)" + msg("b", 2) + R"(],"before":"")")},
       {"a", "b", "c"}},
      {"older page marked unavailable",
       {newest,
        pageOf("historyPage", R"(,"requestedBefore":"c2","messages":[],"before":"","historyUnavailable":true)")},
       {"a", "b", "c"}},
      {"older message beside an empty page",
       {pageOf("history", R"(,"messages":[],"olderMessage":)" + msg("old", 0))},
       {"old", "a", "b", "c", "d", "e"}},
  };
  // An older page reaches up to the place recorded for its requestedBefore. After newest has put
  // "c2" at c, a page with [b] covers b up to but not including c; with an empty before it covers
  // a as well. An unknown cursor gives no upper bound, so nothing is deleted.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    for (int i = 0; i < 5; ++i) feed(messageEvent("r", std::string(1, static_cast<char>('a' + i)), minute(i + 1)));
    feedAll(c.events);
    EXPECT_EQ(ids("r"), c.expected);
  }
}

TEST_F(EventCacheTest, AnOlderPageChainDeletesBetweenItsBounds) {
  // Local: a b c d e f. The server now has a c e f: the newest page [e f] announces "p1"; the
  // page before "p1" is [c] and announces "p2"; the oldest, before "p2", is [a].
  for (int i = 0; i < 6; ++i) feed(messageEvent("r", std::string(1, static_cast<char>('a' + i)), minute(i + 1)));
  auto msg = [](std::string_view id, int at) {
    return R"({"id":")" + std::string(id) + R"(","time":")" + minute(at) + R"("})";
  };
  // The page starts at e, so d and everything below it is out of its span and stays for now.
  feed(R"({"type":"history","room":"r","messages":[)" + msg("e", 5) + "," + msg("f", 6) + R"(],"before":"p1"})");
  EXPECT_EQ(ids("r"), (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));
  // The span runs from c to just below e, the place of "p1", and removes d. b lies below c and
  // waits for the next page.
  feed(R"({"type":"historyPage","room":"r","requestedBefore":"p1","messages":[)" + msg("c", 3) + R"(],"before":"p2"})");
  EXPECT_EQ(ids("r"), (std::vector<std::string>{"a", "b", "c", "e", "f"}));
  // The empty before opens the span downwards; it ends below c, where "p2" was set, and b goes.
  feed(R"({"type":"historyPage","room":"r","requestedBefore":"p2","messages":[)" + msg("a", 1) + R"(],"before":""})");
  EXPECT_EQ(ids("r"), (std::vector<std::string>{"a", "c", "e", "f"}));
}

TEST_F(EventCacheTest, AStateDeletesTheRoomsItNoLongerLetsIn) {
  struct Case {
    std::string name;
    std::string roster;  // members of the second state
    std::vector<std::string> kept;
  };
  // A room is kept if it is listed, at the top or nested, and its canEnter is not false; a missing
  // canEnter counts as open. The two lists differ when absent: without a directChats list nothing
  // is deleted, whereas missing rooms beside an empty directChats delete everything.
  const std::vector<Case> cases = {
      {"room absent", R"(,"rooms":[{"id":"r1","rooms":[{"id":"n1"}]}],"directChats":[{"id":"d1"}])", {"r1", "n1", "d1"}},
      {"room closed", R"(,"rooms":[{"id":"r1","rooms":[{"id":"n1"}]},{"id":"r2","canEnter":false}],"directChats":[{"id":"d1"}])",
       {"r1", "n1", "d1"}},
      {"nested room closed",
       R"(,"rooms":[{"id":"r1","rooms":[{"id":"n1","canEnter":false}]},{"id":"r2","canEnter":true}],"directChats":[{"id":"d1"}])",
       {"r1", "r2", "d1"}},
      {"direct chat gone", R"(,"rooms":[{"id":"r1","rooms":[{"id":"n1"}]},{"id":"r2"}],"directChats":[])", {"r1", "n1", "r2"}},
      {"no direct chats", R"(,"rooms":[])", {"r1", "n1", "r2", "d1"}},
      {"direct chats as null", R"(,"rooms":[],"directChats":null)", {"r1", "n1", "r2", "d1"}},
      {"no rooms", R"(,"directChats":[])", {}},
  };
  const std::vector<std::string> rooms = {"r1", "n1", "r2", "d1"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    feed(stateEvent(R"(,"rooms":[{"id":"r1","rooms":[{"id":"n1"}]},{"id":"r2"}],"directChats":[{"id":"d1"}])"));
    for (const std::string& room : rooms) feed(messageEvent(room, "m-" + room, minute(1)));
    feed(stateEvent(c.roster));
    for (const std::string& room : rooms) {
      const bool kept = std::find(c.kept.begin(), c.kept.end(), room) != c.kept.end();
      EXPECT_EQ(ids(room).size(), kept ? 1u : 0u) << room;
    }
    ASSERT_TRUE(read(""));
  }
}

TEST_F(EventCacheTest, DirectChatSummariesReplaceTheirEntryInTheStoredState) {
  // Before any state there is nothing to update.
  feed(R"({"type":"message","room":"d1","directChat":{"id":"d1","name":"early"},"message":{"id":"m0","time":"x"}})");
  // The message itself is stored, as m0 shows at the end, but its directChat entry does not create
  // a state record.
  EXPECT_FALSE(read(""));
  feed(stateEvent(R"(,"rooms":[],"directChats":[{"id":"d0"},{"id":"d1","name":"old","unread":1}])"));
  // d1 is replaced at its place in the list and loses the live online flag; d2 is new and goes to
  // the end. A receipt event with no ids carries its summary just as well.
  feedAll({R"({"type":"message","room":"d1","directChat":{"id":"d1","name":"new","online":true,"unread":2},"message":{"id":"m1"}})",
           R"({"type":"messageReceipt","room":"d2","directChat":{"id":"d2","name":"fresh"},"messageIds":[]})"});
  auto state = read("");
  ASSERT_TRUE(state);
  EXPECT_EQ(str(state->at("directChats")),
            R"([{"id":"d0"},{"id":"d1","name":"new","unread":2},{"id":"d2","name":"fresh"}])");
  // m0 has an unparsable time and m1 has none, so both get the fallback time and sort by arrival.
  EXPECT_EQ(ids("d1"), (std::vector<std::string>{"m0", "m1"}));
}

TEST_F(EventCacheTest, LocalPagesHoldFiftyMessagesNewestFirst) {
  struct Case {
    int messages;
    std::vector<std::size_t> pageSizes;  // newest page first
  };
  // 50 and 100 are the edges: a full last page must not announce a further, empty one. 123 splits
  // into 50, 50 and 23.
  const Case cases[] = {{0, {0}}, {1, {1}}, {50, {50}}, {51, {50, 1}}, {100, {50, 50}}, {123, {50, 50, 23}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.messages);
    TearDown();
    SetUp();
    const std::string room = "room-" + std::to_string(c.messages);
    feed(R"({"type":"history","room":")" + room + R"(","messages":[],"before":""})");  // the bucket, empty
    std::vector<std::string> all;
    // The messages go in past the filter and through one transaction, instead of up to 123
    // separate ones. A failed storeMessage returns its error and so fails the whole update.
    ASSERT_TRUE(history.db->update([&](HistoryWriteTx& tx) -> Result<void> {
      EventCache cache(tx, history);
      for (int i = 0; i < c.messages; ++i) {
        all.push_back("id" + std::to_string(i));
        auto m = json::parse(R"({"id":")" + all.back() + R"(","time":")" + minute(i) + R"("})").as_object();
        if (auto stored = cache.storeMessage(history.forRoom(room), history.roomBucket(room), m); !stored) {
          return fail(stored.error());
        }
      }
      return {};
    }));

    std::vector<std::string> seen;
    std::string before;
    std::size_t page = 0;
    for (; page < c.pageSizes.size(); ++page) {
      auto answer = read(room, before);
      ASSERT_TRUE(answer) << answer.error().text();
      EXPECT_EQ(str(answer->at("type")), before.empty() ? R"("history")" : R"("historyPage")");
      EXPECT_EQ(str(answer->at("room")), "\"" + room + "\"");
      if (before.empty()) {
        EXPECT_FALSE(answer->contains("requestedBefore"));
      } else {
        EXPECT_EQ(str(answer->at("requestedBefore")), "\"" + before + "\"");
      }
      const json::array& messages = answer->at("messages").as_array();
      EXPECT_EQ(messages.size(), c.pageSizes[page]);
      std::vector<std::string> pageIds;
      for (const json::value& m : messages) pageIds.emplace_back(m.at("id").as_string());
      seen.insert(seen.begin(), pageIds.begin(), pageIds.end());
      const bool last = page + 1 == c.pageSizes.size();
      ASSERT_EQ(answer->contains("before"), !last);
      if (last) break;
      before = std::string(answer->at("before").as_string());
      // The cursor is the hex form of a 17-byte message key: 34 digits beginning with 6d, the
      // letter 'm'.
      EXPECT_TRUE(isLowerHex(before, 34)) << before;
      EXPECT_EQ(before.substr(0, 2), "6d");
    }
    // page still has the index of the last page here, because the loop was left by break and not
    // by its condition.
    EXPECT_EQ(page + 1, c.pageSizes.size());
    EXPECT_EQ(seen, all);
  }
}

TEST_F(EventCacheTest, ReadsFailWithOneMessageForBadCursorsAndSessions) {
  feed(messageEvent("r", "a", minute(1)));
  const std::string key = hexEncode(keyOf("r", "a"));
  ASSERT_EQ(key.size(), 34u);
  std::string upper = key;
  // The prefix 6d holds a letter, so the upper-case form differs from the key whatever the rest
  // is.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    std::string name;
    std::string session;
    std::string before;
  };
  // The cursor must be exactly 34 lower-case hex digits that start with 6d; "6e" plus the valid
  // rest has the right length but the wrong kind. Cursor and session errors read alike to the
  // caller.
  const std::vector<Case> cases = {
      {"not hex", history.session, std::string(34, 'z')},
      {"16 bytes", history.session, key.substr(0, 32)},
      {"18 bytes", history.session, key + "00"},
      {"odd length", history.session, key.substr(0, 33)},
      {"not a message key", history.session, "6e" + key.substr(2)},
      {"upper case", history.session, upper},
      {"another session", "AAAAAAAAAAAAAAAAAAAAAAAAAA", ""},
      {"no session", "", ""},
  };
  for (const Case& c : cases) {
    auto answer = readLocalHistory(history, {kAccount, c.session, "r", c.before}, {});
    ASSERT_FALSE(answer) << c.name;
    EXPECT_EQ(answer.error().text(), "Локальная история недоступна") << c.name;
  }
  // A well-formed cursor works, also in a room without local history, and the state needs no session.
  auto older = read("r", key);
  ASSERT_TRUE(older);
  EXPECT_EQ(older->at("messages").as_array().size(), 0u);
  auto unknownRoom = read("never-seen");
  ASSERT_TRUE(unknownRoom);
  EXPECT_EQ(str(*unknownRoom), R"({"type":"history","room":"never-seen","messages":[]})");
  feed(stateEvent(""));
  EXPECT_TRUE(readLocalHistory(history, {kAccount, "whatever", "", ""}, {}));
}

TEST_F(EventCacheTest, LocalCopyComesFromTheAttachmentCacheAndIsNeverStored) {
  // A usable attachment id has 24 hex digits in either case, as cached and absent do. "short" has
  // 23 and "nothex" ends in g, so they get no localCopy flag.
  const std::string cached = "0123456789abcdef01234567";
  const std::string absent = "ABCDEF0123456789abcdef01";
  feedAll({messageEvent("r", "plain", minute(1)),
           messageEvent("r", "cached", minute(2), R"(,"attachment":{"id":")" + cached + R"(","name":"a.png"})"),
           messageEvent("r", "absent", minute(3), R"(,"attachment":{"id":")" + absent + R"("})"),
           messageEvent("r", "short", minute(4), R"(,"attachment":{"id":"0123456789abcdef0123456"})"),
           messageEvent("r", "nothex", minute(5), R"(,"attachment":{"id":"0123456789abcdef0123456g"})"),
           messageEvent("r", "noid", minute(6), R"(,"attachment":{"name":"x"})")});
  std::vector<std::string> asked;
  auto answer = read("r", "", [&](const std::string& id) {
    asked.push_back(id);
    return id == cached;
  });
  ASSERT_TRUE(answer);
  std::map<std::string, std::string> localCopy;
  for (const json::value& m : answer->at("messages").as_array()) {
    const json::value* flag = m.as_object().if_contains("localCopy");
    localCopy[std::string(m.at("id").as_string())] = flag ? str(*flag) : "-";
  }
  EXPECT_EQ(localCopy, (std::map<std::string, std::string>{{"plain", "-"}, {"cached", "true"}, {"absent", "false"},
                                                           {"short", "-"}, {"nothex", "-"}, {"noid", "-"}}));
  EXPECT_EQ(asked.size(), 2u);
  // Without a cache every copy is missing, and nothing of the last answer was kept.
  auto again = read("r");
  ASSERT_TRUE(again);
  EXPECT_EQ(str(again->at("messages").as_array()[1].at("localCopy")), "false");
  const Bytes cachedKey = keyOf("r", "cached");
  // Reads the record itself, past the page reader, to show that the flag is added to the answer
  // alone.
  ASSERT_TRUE(history.db->view([&](HistoryReadTx& tx) -> Result<void> {
    auto record = history.forRoom("r").get(tx, history.roomBucket("r"), cachedKey);
    EXPECT_TRUE(record && *record && !(*record)->as_object().contains("localCopy"));
    return {};
  }));
}

TEST_F(EventCacheTest, TheCallsTemporaryChatIsNeverStored) {
  EXPECT_TRUE(feed(stateEvent(R"(,"rooms":[{"id":"general"}],"call":{"id":"call-7"})")));
  EXPECT_FALSE(feed(messageEvent("call-7", "secret", minute(1))));
  // Pages are held back like single messages, so the chat cannot get in by way of its history.
  EXPECT_FALSE(feed(R"({"type":"history","room":"call-7","messages":[{"id":"s2","time":"x"}],"before":""})"));
  EXPECT_TRUE(feed(messageEvent("general", "open", minute(2))));
  EXPECT_EQ(ids("call-7"), std::vector<std::string>{});
  EXPECT_EQ(ids("general"), std::vector<std::string>{"open"});
  // During the call an event without a room gets through the filter but still stores nothing.
  EXPECT_TRUE(feed(R"({"type":"message","room":"","message":{"id":"roomless","time":"x"}})"));
  EXPECT_TRUE(history.db->view([&](HistoryReadTx& tx) -> Result<void> {
    // hasBucket is stricter than an empty message list: not even an empty bucket may show that the
    // chat existed.
    for (std::string_view room : {"", "call-7"}) {
      auto has = tx.hasBucket(history.roomBucket(room));
      EXPECT_TRUE(has && !*has) << room;
    }
    return {};
  }));
  // Once the call is over, the room is an ordinary one again.
  EXPECT_TRUE(feed(stateEvent(R"(,"rooms":[{"id":"general"}])")));
  // The state without a call has just cleared temporaryChat, so the same id that was refused above
  // passes.
  EXPECT_TRUE(feed(messageEvent("call-7", "later", minute(3))));
  EXPECT_EQ(ids("call-7"), std::vector<std::string>{"later"});
}

TEST_F(EventCacheTest, AFailingEventRollsBackAsAWholeAndDamagedRecordsFailReads) {
  feedAll({messageEvent("r", "good", minute(1), R"(,"receipt":"sent")"), messageEvent("r", "bad", minute(2))});
  // Fetched while the message is intact; the damaged record is then written over it under the same
  // key.
  const Bytes badKey = keyOf("r", "bad");
  // Sealed under the account box instead of the room box: it no longer opens.
  ASSERT_TRUE(history.db->update([&](HistoryWriteTx& tx) -> Result<void> {
    return history.put(tx, history.roomBucket("r"), badKey, json::parse(R"({"id":"bad"})"));
  }));
  // good is listed before bad, so its receipt can already have changed when bad fails to open; the
  // check at the end proves that no such change was kept.
  auto event = json::parse(R"({"type":"messageReceipt","room":"r","messageIds":["good","bad"],"receipt":"read"})").as_object();
  auto applied = applyCachedEvent(history, "messageReceipt", event);
  ASSERT_FALSE(applied);
  EXPECT_TRUE(is(applied.error(), errHistoryUnavailable));

  auto page = read("r");
  // One record that does not open fails the whole page instead of being left out.
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().text(), "Локальная история недоступна");
  // Deleting the damaged message makes the room readable again, with the receipt untouched.
  feed(R"({"type":"messageDeleted","room":"r","messageId":"bad"})");
  // Deletion has to work without opening the record, or a damaged message would block its room for
  // good.
  EXPECT_FALSE(stored("r", "bad"));
  EXPECT_EQ(ids("r"), (std::vector<std::string>{"good"}));
  EXPECT_EQ(str(stored("r", "good")->at("receipt")), R"("sent")");
}

TEST_F(EventCacheTest, AClosedHistoryReadsAsUnavailable) {
  feed(messageEvent("r", "a", minute(1)));
  history.db->close();
  auto page = read("r");
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().text(), "Локальная история недоступна");
  // Writing to a closed store is reported as an error as well.
  EXPECT_FALSE(applyCachedEvent(history, "message", json::parse(messageEvent("r", "b", minute(2))).as_object()));
}

}  // namespace
}  // namespace mervik
