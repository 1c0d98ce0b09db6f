#pragma once
// The incoming-call sound: the sound theme's "phone-incoming-call" through libcanberra,
// played again each time it ends until stopped. Absent where the build has no libcanberra.

#include <memory>

#include "platform/call_ringer.hpp"

namespace mervik::shell {

// Null when this build cannot play sounds.
std::unique_ptr<LoopingSound> callRingtone();

}  // namespace mervik::shell
