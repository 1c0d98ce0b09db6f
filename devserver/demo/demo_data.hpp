#pragma once
// The --demo data: an account to sign in with, three friends (Алиса answers direct messages, so
// a newcomer sees a live conversation; she also befriends every new account), and a channel with
// rooms and enough history to page through, and a few attachments (demo_attachments.hpp). Seeding twice (a --data folder reused) adds nothing.

#include <string>

#include "devserver/chat/chat_service.hpp"
#include "devserver/files/file_buffer.hpp"
#include "devserver/site/website.hpp"
#include "util/result.hpp"

namespace mervik::devserver {

struct DemoAccount {
  std::string email;
  std::string password;
};

[[nodiscard]] Result<DemoAccount> seedDemo(Website& website, ChatService& chat, FileBuffer& files);

}  // namespace mervik::devserver
