/*
 * Hands records from any thread to one writer thread through a bounded queue. Callers hold the
 * queue lock just long enough to stamp and push; the writer takes one record at a time and does
 * the slow append without the lock. Closing lets the writer drain the queue before it is joined.
 */
#include "app/voice_journals/p2p_journal.hpp"

#include <unistd.h>

#include <utility>

#include "util/log.hpp"

namespace mervik::journals {

std::shared_ptr<P2PJournal> P2PJournal::newP2PJournal(ConfigFolder config) {
  return std::make_shared<P2PJournal>([config = std::move(config)](const boost::json::object& line) {
    return appendVoiceRecord(config, kP2PJournalFile, line);
  });
}

P2PJournal::P2PJournal(Append append, Clock now)
    : append_(std::move(append)), now_(std::move(now)), pid_(static_cast<std::int64_t>(::getpid())) {
  // Started in the body, when the lock, queue and flag that run uses are already constructed.
  writer_ = std::thread([this] { run(); });
}

P2PJournal::~P2PJournal() { close(); }

void P2PJournal::write(boost::json::object transport) { queue(TransportPart{std::move(transport)}); }

void P2PJournal::write(P2PAudioDiagnostic audio) { queue(std::move(audio)); }

void P2PJournal::queue(std::variant<TransportPart, P2PAudioDiagnostic> part) {
  {
    std::lock_guard lock(mu_);
    // The record being written has left the queue and does not count towards the 128.
    if (!open_ || queue_.size() >= kQueueCapacity) return;  // dropped: the journal never holds anyone up
    // Stamped under the lock, so the clock is read in queue order.
    queue_.push_back(P2PRecord{now_(), pid_, std::move(part)});
  }
  queued_.notify_one();
}

void P2PJournal::close() {
  {
    std::lock_guard lock(mu_);
    open_ = false;
  }
  queued_.notify_one();
  // A lock apart from mu_, which the writer needs to finish: joining with mu_ held would deadlock.
  // A second close waits here, then finds nothing to join.
  std::lock_guard lock(closeMu_);
  if (writer_.joinable()) writer_.join();
}

void P2PJournal::run() {
  bool lastFailed = false;
  for (;;) {
    P2PRecord record;
    {
      std::unique_lock lock(mu_);
      queued_.wait(lock, [this] { return !queue_.empty() || !open_; });
      if (queue_.empty()) return;  // closed, and everything queued before is written
      record = std::move(queue_.front());
      queue_.pop_front();
    }
    auto appended = append_(record.toJson());
    // One line per run of failures: a full disk would otherwise log every sample.
    if (!appended && !lastFailed) logLine("Write P2P diagnostic log: " + appended.error().text());
    // A success resets this, so the next failure is logged again.
    lastFailed = !appended;
  }
}

}  // namespace mervik::journals
