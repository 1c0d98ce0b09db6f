#pragma once
// p2pJournal: the direct-voice journal of this process. Callers queue records and return at
// once (the voice session queues while it holds the client lock, so it must never wait for the
// disk); one writer thread appends them to "voice-p2p.jsonl" in the order they were queued.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/json/object.hpp>

#include "app/voice_journals/append_voice_record.hpp"
#include "app/voice_journals/audio_diagnostic.hpp"
#include "app/voice_journals/p2p_record.hpp"
#include "util/result.hpp"

namespace mervik::journals {

class P2PJournal {
 public:
  // Writes one line, blocking as long as the disk takes.
  using Append = std::function<Result<void>(const boost::json::object& line)>;
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Records waiting for the writer; a record queued while this many wait is dropped.
  static constexpr std::size_t kQueueCapacity = 128;

  // The journal of "voice-p2p.jsonl" under the given configuration folder, writer running.
  static std::shared_ptr<P2PJournal> newP2PJournal(ConfigFolder config);

  // A journal whose writer hands each line to `append`; `now` stamps records as they are queued.
  explicit P2PJournal(Append append, Clock now = std::chrono::system_clock::now);
  // Closes the journal (see close).
  ~P2PJournal();
  P2PJournal(const P2PJournal&) = delete;
  P2PJournal& operator=(const P2PJournal&) = delete;

  // Queues the voice session's record (its JSON) as the "network" part of a line: this is what
  // the Platform's voice-diagnostic sink calls, with the client lock held. Never waits: when
  // the queue is full or the journal is closed, the record is dropped. Any thread.
  void write(boost::json::object transport);
  // Queues a vetted direct-audio sample as the "audio" part of a line, on the same terms.
  void write(P2PAudioDiagnostic audio);

  // Refuses later records, then waits until the writer has written every record queued before
  // and has ended. Idempotent; any thread but the writer's.
  void close();

 private:
  void queue(std::variant<TransportPart, P2PAudioDiagnostic> part);
  void run();

  const Append append_;
  const Clock now_;
  const std::int64_t pid_;

  std::mutex mu_;
  std::condition_variable queued_;
  std::deque<P2PRecord> queue_;  // guarded by mu_
  bool open_ = true;             // guarded by mu_; false once close began

  std::mutex closeMu_;  // serialises the join of concurrent close calls
  std::thread writer_;
};

}  // namespace mervik::journals
