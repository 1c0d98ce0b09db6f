/*
 * Turns each mail into a log line, an optional line in a file and an entry in a bounded queue. One
 * mutex guards the queue, the file path and the outage flag, and list() hands out copies, so
 * callers hold no reference into the queue.
 */
#include "devserver/site/mail_outbox.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "util/log.hpp"

namespace mervik::devserver {

namespace {

// One write of the whole line to a file opened for appending, so lines of concurrent mails never
// interleave and a reader following the file sees whole lines.
void appendLine(const std::filesystem::path& file, const std::string& line) {
  // The mode 0600 applies only when this call creates the file; an existing file keeps its
  // permissions. A failure here is logged and nothing more, so send() still keeps the mail.
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    logf("devserver: cannot open the mail file %s: %s", file.c_str(), std::strerror(errno));
    return;
  }
  const ssize_t written = ::write(fd, line.data(), line.size());
  if (written != static_cast<ssize_t>(line.size())) {
    logf("devserver: cannot write the mail file %s: %s", file.c_str(), written < 0 ? std::strerror(errno) : "short write");
  }
  ::close(fd);
}

}  // namespace

void MailOutbox::send(SentMail mail) {
  logf("devserver: mail to %s (%s): code %s", mail.to.c_str(), mail.purpose.c_str(), mail.code.c_str());
  std::lock_guard lock(mu_);
  // Written under the lock, so the file has the same order as the queue, and before the move
  // below, which takes the strings away.
  if (!file_.empty()) appendLine(file_, "mail to " + mail.to + " (" + mail.purpose + "): code " + mail.code + "\n");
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

void MailOutbox::setFile(std::filesystem::path file) {
  std::lock_guard lock(mu_);
  file_ = std::move(file);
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
