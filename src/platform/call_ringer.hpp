#pragma once
// The incoming-call ringtone: a looping sound started and stopped by whether the server
// reports calls ringing. Repeating the current state does nothing; a start that failed is
// tried again on the next request.

#include <memory>
#include <mutex>

namespace mervik {

class LoopingSound {
 public:
  virtual ~LoopingSound() = default;
  // Starts playing until stop(); false when it cannot play.
  virtual bool start() = 0;
  virtual void stop() = 0;
};

class CallRinger {
 public:
  explicit CallRinger(std::unique_ptr<LoopingSound> sound) : sound_(std::move(sound)) {}
  ~CallRinger() { set(false); }
  CallRinger(const CallRinger&) = delete;
  CallRinger& operator=(const CallRinger&) = delete;

  // Any thread.
  void set(bool on);
  bool ringing() const;

 private:
  mutable std::mutex mu_;
  std::unique_ptr<LoopingSound> sound_;
  bool ringing_ = false;
};

}  // namespace mervik
