/*
 * Posts two back-dated texts and four generated files into chats of the demo account, in the name
 * of two demo friends. Both target rooms are looked up before the first post, so a failed lookup
 * returns with no text or file sent. After that each friend's text goes first and the files follow
 * through send(). The first error ends the run and is passed up, while what was already posted
 * stays.
 */
#include "devserver/demo/demo_attachments.hpp"

#include "devserver/demo/media_samples.hpp"

namespace mervik::devserver {

namespace {

struct DemoFile {
  std::string name;
  std::string kind;
  std::string content;
};

Result<void> send(ChatService& chat, FileBuffer& files, const std::string& account, const std::string& room,
                  const DemoFile& file) {
  // FileBuffer takes the sender as a chat member id, not an account id, so the account must
  // already have a chat user.
  auto user = chat.userOf(account);
  if (!user) return fail("a demo friend has no chat user");
  auto sent = files.deliver(user->memberId, room, file.name, file.kind, file.content);
  if (!sent) return fail(sent.error());
  return {};
}

}  // namespace

Result<void> seedDemoAttachments(ChatService& chat, FileBuffer& files, const DemoPeople& people) {
  auto alisaChat = chat.directChatOf(people.alisaAccount, people.demoAccount);
  if (!alisaChat) return fail(alisaChat.error());
  std::string borisRoom = people.newsRoom;
  if (borisRoom.empty()) {
    auto direct = chat.directChatOf(people.borisAccount, people.demoAccount);
    if (!direct) return fail(direct.error());
    borisRoom = *direct;
  }

  // Back-dated a little, as the rest of the demo history: the friends are not online for it.
  constexpr std::int64_t kAge = 1000;
  if (auto r = chat.postMessage(people.alisaAccount, *alisaChat, {}, "Смотри, какой закат был вчера на даче 🌅", kAge); !r) {
    return fail(r.error());
  }
  // The initializer list keeps both DemoFile objects alive for the whole loop, so binding them by
  // reference is valid.
  for (const auto& file : {DemoFile{"Закат.png", "image", samplePng(480, 320, {70, 90, 190}, {250, 150, 90})},
                           DemoFile{"Голосовое 2027-01-02 19-42-07.ogg", "voice", sampleVoice(3)}}) {
    if (auto r = send(chat, files, people.alisaAccount, *alisaChat, file); !r) return r;
  }

  if (auto r = chat.postMessage(people.borisAccount, borisRoom, {}, "Расписание турнира и нарезка с прошлой игры 👇", kAge);
      !r) {
    return fail(r.error());
  }
  // The empty entry becomes a blank line, since samplePdf moves down one line for it too.
  const std::vector<std::string> schedule = {
      "Saturday, 18:00  -  check-in and warm-up",
      "Saturday, 18:30  -  group stage, best of one",
      "Saturday, 20:00  -  semi-finals, best of three",
      "Saturday, 21:30  -  final, best of five",
      "",
      "Registration closes on Friday at midnight.",
  };
  for (const auto& file : {DemoFile{"Расписание турнира.pdf", "document", samplePdf("Mervik Cup: schedule", schedule)},
                           DemoFile{"Нарезка с турнира.mp4", "document", sampleMp4(160, 96, 30, 10)}}) {
    if (auto r = send(chat, files, people.borisAccount, borisRoom, file); !r) return r;
  }
  return {};
}

}  // namespace mervik::devserver
