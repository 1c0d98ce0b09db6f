/*
 * Starts and stops one sound, holding a mutex throughout.
 */
#include "platform/call_ringer.hpp"

namespace mervik {

void CallRinger::set(bool on) {
  std::lock_guard lock(mu_);
  if (on == ringing_ || !sound_) return;
  if (on) {
    // Failure stores false, so another set(true) passes the check above.
    ringing_ = sound_->start();
  } else {
    sound_->stop();
    ringing_ = false;
  }
}

bool CallRinger::ringing() const {
  std::lock_guard lock(mu_);
  return ringing_;
}

}  // namespace mervik
