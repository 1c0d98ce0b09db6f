/*
 * Seeds the demo accounts, their friendships, a channel with history and the attachments, then
 * installs a hook that greets new users. Accounts are found or created on each run, while the demo
 * user's friendships, channel and messages are written only when that account has no chat user
 * yet. Friend ids are collected first, because the later steps use them as authors, channel
 * members and the hook's sender. A failed essential step returns its error at once.
 */
#include "devserver/demo/demo_data.hpp"

#include "devserver/demo/demo_attachments.hpp"

#include <array>

#include "util/log.hpp"
#include "util/random.hpp"

namespace mervik::devserver {

namespace {

constexpr std::string_view kDemoEmail = "demo@mervik.local";
constexpr std::string_view kDemoPassword = "mervik-demo-password";
constexpr std::string_view kDemoName = "Кирилл";
// The name older demo data gave the account, which reads like a placeholder.
constexpr std::string_view kOldDemoName = "Гость";

struct Person {
  std::string_view email;
  std::string_view name;
};
// The order matters: seedDemo picks Алиса, Борис and Вера out of friendIds by the indexes 0, 1 and
// 2.
constexpr std::array<Person, 3> kFriends = {{{"alisa@mervik.local", "Алиса"},
                                            {"boris@mervik.local", "Борис"},
                                            {"vera@mervik.local", "Вера"}}};

constexpr std::string_view kChatter[] = {
    "Всем привет! Кто сегодня в эфире?",  "Я буду ближе к вечеру.",        "Посмотрите новую карту, она огонь 🔥",
    "Кто-нибудь пробовал новый режим?",   "Да, вчера играли втроём.",       "Скиньте ссылку на турнир, пожалуйста.",
    "Уже в закрепе, в комнате «Новости».", "Спасибо!",                      "Сегодня созвон в девять, не забудьте.",
    "Принято 👍",                          "А запись прошлого созвона есть?", "Есть, выложу чуть позже.",
};

// The password counts only when the account has to be created; for a known email just the id is
// returned.
Result<std::string> accountFor(Website& website, std::string_view email, std::string_view password) {
  if (auto id = website.accountIdByEmail(email)) return *id;
  return website.createAccount(email, password);
}

}  // namespace

Result<DemoAccount> seedDemo(Website& website, ChatService& chat, FileBuffer& files) {
  DemoAccount demo{std::string(kDemoEmail), std::string(kDemoPassword)};
  auto demoId = accountFor(website, kDemoEmail, kDemoPassword);
  if (!demoId) return fail(demoId.error());
  // Must be read before ensureUser creates the demo user below, or the test would find a user and
  // skip the history.
  const bool fresh = !chat.userOf(*demoId).has_value();

  std::vector<std::string> friendIds;
  for (const auto& person : kFriends) {
    // Nobody signs in as the demo friends: their passwords are thrown away.
    auto id = accountFor(website, person.email, randomToken());
    if (!id) return fail(id.error());
    if (auto user = chat.ensureUser(*id, std::string(person.name)); !user) return fail(user.error());
    friendIds.push_back(*id);
  }
  const std::string alisa = friendIds[0];
  chat.setAnswersDirectMessages(alisa, true);

  if (fresh) {
    if (auto user = chat.ensureUser(*demoId, std::string(kDemoName)); !user) return fail(user.error());
    for (const auto& id : friendIds) {
      if (auto r = chat.makeFriends(*demoId, id); !r) return fail(r.error());
    }
    auto channel = chat.createChannel(*demoId, "Mervik Demo", {"Новости", "Игры"}, friendIds);
    if (!channel) return fail(channel.error());
    const auto rooms = chat.roomsOf(*channel);
    constexpr int kHistory = 120;
    for (int i = 0; i < kHistory; ++i) {
      // Twelve lines shared by three authors: 12 is a multiple of 3, so a given line comes from
      // the same friend in each of its ten rounds.
      const std::string& author = friendIds[static_cast<std::size_t>(i) % friendIds.size()];
      const std::string text = std::string(kChatter[static_cast<std::size_t>(i) % std::size(kChatter)]);
      // Ages fall as i grows, so the posts run from oldest to newest: i = 0 is 120 * 7 minutes, or
      // 14 hours back, and i = 119 is 7 minutes back.
      const std::int64_t age = static_cast<std::int64_t>(kHistory - i) * 7 * 60 * 1000;
      if (auto r = chat.postMessage(author, *channel, {}, text, age); !r) return fail(r.error());
    }
    if (!rooms.empty()) {
      (void)chat.postMessage(friendIds[1], rooms[0], {}, "Турнир в субботу в 18:00. Регистрация открыта до пятницы.",
                             3600 * 1000);
    }
    if (rooms.size() > 1) (void)chat.postMessage(friendIds[2], rooms[1], {}, "Кто со мной в кооператив?", 1800 * 1000);
    (void)chat.postMessage(alisa, {}, *demoId, "Привет! Я Алиса. Напиши мне что-нибудь — я отвечу.", 600 * 1000);
    // Filled by position with four strings, so a swapped pair would still compile. An empty room
    // sends Борис's files to his direct chat.
    const DemoPeople people{*demoId, alisa, friendIds[1], rooms.empty() ? std::string() : rooms[0]};
    if (auto r = seedDemoAttachments(chat, files, people); !r) return fail(r.error());
  }

  if (auto user = chat.userOf(*demoId); user && user->name == kOldDemoName) {
    if (auto renamed = chat.renameUser(*demoId, std::string(kDemoName)); !renamed) return fail(renamed.error());
  }

  // Every new account gets Алиса as a friend, so a newcomer is never alone.
  chat.setNewUserHook([&chat, alisa](const std::string& accountId) {
    // The hook outlives this call, so it holds its own copy of alisa, but chat is a reference and
    // must live as long as the hook. Алиса is skipped because she can't befriend herself, and the
    // greeting goes out only once the friendship is made.
    if (accountId == alisa || !chat.userOf(accountId)) return;
    if (chat.makeFriends(alisa, accountId)) {
      (void)chat.postMessage(alisa, {}, accountId, "Привет! Добро пожаловать в Mervik. Напиши мне, я отвечу 🙂");
    }
  });
  logf("devserver: demo data ready (%s)", demo.email.c_str());
  return demo;
}

}  // namespace mervik::devserver
