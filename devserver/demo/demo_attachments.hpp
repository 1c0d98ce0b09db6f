#pragma once
// The demo's attachments, so a newcomer sees file cards on the first run: a picture and a voice
// message from Алиса in her direct chat, a PDF and a short video from Борис in "Новости". They
// are real files of the buffer, waiting for the demo account like any incoming file.

#include <string>

#include "devserver/chat/chat_service.hpp"
#include "devserver/files/file_buffer.hpp"
#include "util/result.hpp"

namespace mervik::devserver {

struct DemoPeople {
  std::string demoAccount;
  std::string alisaAccount;
  std::string borisAccount;
  std::string newsRoom;  // empty: the PDF and the video go to Борис's direct chat
};

[[nodiscard]] Result<void> seedDemoAttachments(ChatService& chat, FileBuffer& files, const DemoPeople& people);

}  // namespace mervik::devserver
