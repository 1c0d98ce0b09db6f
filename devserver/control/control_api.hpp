#pragma once
// The control API for tests (only with --test): JSON over HTTP under "/control/" on the same
// loopback listener. It creates accounts and friendships, reads the e-mail codes, acts as other
// users, posts raw events, lists the commands a client sent, moves the clock and resets
// everything. devserver/README.md documents each request.

#include <functional>

#include "devserver/chat/chat_service.hpp"
#include "devserver/clock.hpp"
#include "devserver/files/file_buffer.hpp"
#include "devserver/release/release_server.hpp"
#include "net/web_listener.hpp"
#include "devserver/site/mail_outbox.hpp"
#include "devserver/site/website.hpp"

namespace mervik::devserver {

class ControlApi {
 public:
  // `reset` clears the store and every part; the others must outlive the API.
  ControlApi(Website& website, ChatService& chat, FileBuffer& files, MailOutbox& mail, Clock& clock,
             std::function<Result<void>()> reset);

  WebResponse handle(const WebRequest& request);
  // The release server that "/control/release" configures; none: those requests fail.
  void setRelease(ReleaseServer* release) { release_ = release; }

 private:
  // An account id from an id or an e-mail address.
  std::optional<std::string> account(const std::string& reference) const;

  Website& website_;
  ChatService& chat_;
  FileBuffer& files_;
  MailOutbox& mail_;
  Clock& clock_;
  std::function<Result<void>()> reset_;
  ReleaseServer* release_ = nullptr;
};

}  // namespace mervik::devserver
