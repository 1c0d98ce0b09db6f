#pragma once
// The devserver never sends e-mail: every message it would send (sign-up, two-factor reset and
// backup-address codes) is logged and kept here, where the control API reads it, and with a mail
// file also appended there as one line, for a person who waits for a code. Thread-safe.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace mervik::devserver {

struct SentMail {
  std::string to;       // the address, lower case
  std::string purpose;  // "signup", "reset" or "backup"
  std::string code;
  std::int64_t time = 0;  // Unix milliseconds
};

class MailOutbox {
 public:
  // Logs the code and keeps the mail (the oldest are dropped beyond a few hundred).
  void send(SentMail mail);
  // Kept mails, oldest first; with a non-empty `to` only those to that address.
  std::vector<SentMail> list(const std::string& to = {}) const;
  void clear();
  // Every later mail is also appended to `file` (created readable by the owner only).
  void setFile(std::filesystem::path file);

  // While set, send() is refused: the website then answers as if mail were down.
  void setOutage(bool down);
  bool outage() const;

 private:
  static constexpr std::size_t kKept = 500;
  mutable std::mutex mu_;
  std::deque<SentMail> mails_;
  std::filesystem::path file_;
  bool outage_ = false;
};

}  // namespace mervik::devserver
