/*
 * Checks which calls reach the sound as a ringer is switched on and off. RecordingSound writes
 * each call into a SoundLog that the test owns, so the log can still be read once the ringer has
 * destroyed its sound.
 */
#include "platform/call_ringer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mervik {
namespace {

struct SoundLog {
  std::vector<std::string> calls;
  bool startWorks = true;
};

class RecordingSound final : public LoopingSound {
 public:
  explicit RecordingSound(SoundLog& log) : log_(log) {}
  bool start() override {
    log_.calls.push_back("start");
    return log_.startWorks;
  }
  void stop() override { log_.calls.push_back("stop"); }

 private:
  SoundLog& log_;
};

TEST(CallRinger, RepeatedStatesDoNothingAndAFailedStartIsTriedAgain) {
  struct Step {
    bool on;
    bool startWorks;
    std::vector<std::string> calls;  // all calls so far
    bool ringing;
  };
  // Step 1 fails to start, so nothing rings and step 2 calls start() again. Step 3 repeats a state
  // already reached and adds no call.
  const std::vector<Step> steps = {
      {false, true, {}, false},
      {true, false, {"start"}, false},
      {true, true, {"start", "start"}, true},
      {true, true, {"start", "start"}, true},
      {false, true, {"start", "start", "stop"}, false},
      {false, true, {"start", "start", "stop"}, false},
      {true, true, {"start", "start", "stop", "start"}, true},
  };
  // Declared before the ringer and so destroyed after it, because the sound keeps a reference to
  // the log.
  SoundLog log;
  CallRinger ringer(std::make_unique<RecordingSound>(log));
  for (std::size_t i = 0; i < steps.size(); ++i) {
    log.startWorks = steps[i].startWorks;
    ringer.set(steps[i].on);
    EXPECT_EQ(log.calls, steps[i].calls) << "step " << i;
    EXPECT_EQ(ringer.ringing(), steps[i].ringing) << "step " << i;
  }
}

TEST(CallRinger, EndingWhileRingingStopsTheSound) {
  SoundLog log;
  {
    CallRinger ringer(std::make_unique<RecordingSound>(log));
    ringer.set(true);
  }
  EXPECT_EQ(log.calls, (std::vector<std::string>{"start", "stop"}));
}

}  // namespace
}  // namespace mervik
