/*
 * Keeps the latest kKept mails in a deque under mu_: send() appends at the back and drops from the
 * front, while list() returns copies that later changes do not affect.
 */
#include "devserver/site/mail_outbox.hpp"

#include "util/log.hpp"

namespace mervik::devserver {

void MailOutbox::send(SentMail mail) {
  // Logged first, because the move below empties `mail`.
  logf("devserver: mail to %s (%s): code %s", mail.to.c_str(), mail.purpose.c_str(), mail.code.c_str());
  std::lock_guard lock(mu_);
  mails_.push_back(std::move(mail));
  while (mails_.size() > kKept) mails_.pop_front();
}

std::vector<SentMail> MailOutbox::list(const std::string& to) const {
  std::lock_guard lock(mu_);
  std::vector<SentMail> out;
  for (const auto& m : mails_) {
    if (to.empty() || m.to == to) out.push_back(m);
  }
  return out;
}

void MailOutbox::clear() {
  std::lock_guard lock(mu_);
  mails_.clear();
}

void MailOutbox::setOutage(bool down) {
  std::lock_guard lock(mu_);
  outage_ = down;
}

bool MailOutbox::outage() const {
  std::lock_guard lock(mu_);
  return outage_;
}

}  // namespace mervik::devserver
