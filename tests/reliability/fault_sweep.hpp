#pragma once
// Drives a flow once for every step at which it can fail: run N makes the N-th file or network
// operation fail, for N = 1, 2, ... until a run completes without reaching N (the flow has no
// further step). The caller checks the aftermath of each run.

#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <string>

#include "util/fault_points.hpp"
#include "util/result.hpp"

namespace mervik::test {

struct FaultSweep {
  int faults = 0;   // runs in which a fault was injected
  int failed = 0;   // of those, runs whose flow reported an error (the rest recovered)
};

// `prepare` sets up a fresh starting state for a run; `flow` is the operation under test;
// `check(n, result, injected)` verifies what the run left. At most `limit` runs.
inline FaultSweep sweepFaults(const std::string& name, unsigned kinds, int limit, const std::function<void()>& prepare,
                              const std::function<Result<void>()>& flow,
                              const std::function<void(int, const Result<void>&, bool)>& check) {
  FaultSweep sweep;
  for (int n = 1; n <= limit; ++n) {
    prepare();
    fault_plan::arm(kinds, n);
    const Result<void> result = flow();
    const bool injected = fault_plan::fired();
    fault_plan::disarm();
    if (injected) {
      ++sweep.faults;
      if (!result) {
        ++sweep.failed;
        EXPECT_FALSE(result.error().text().empty()) << name << ": fault " << n << " gave an error without a text";
      }
    }
    check(n, result, injected);
    if (!injected) {
      EXPECT_TRUE(result) << name << ": the run past the last step failed: " << result.error().text();
      std::cout << "faults: " << name << ": " << sweep.faults << " injected, " << sweep.failed
                << " reported as errors, " << (sweep.faults - sweep.failed) << " recovered\n";
      return sweep;
    }
  }
  ADD_FAILURE() << name << ": still reaching new steps after " << limit << " runs";
  return sweep;
}

}  // namespace mervik::test
