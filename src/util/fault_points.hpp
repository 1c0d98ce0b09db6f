#pragma once
// Fault points. In builds with MERVIK_FAULT_POINTS (the test build), a test can make the N-th
// file or network operation after it arms a plan fail as a real one would (EIO, a dropped
// connection), to show that a flow reports a clear error and leaves its files whole whichever
// step fails. Elsewhere every point is a constant false and the plan does not exist.

namespace mervik {

enum class FaultKind : unsigned {
  File = 1,     // writes, flushes, renames and creations of files
  Network = 2,  // HTTP requests and the bytes of their bodies
};

#ifdef MERVIK_FAULT_POINTS

// Counts one operation of `kind`; true when it is the one the armed plan fails.
bool injectedFault(FaultKind kind);

// The plan the points follow: one fault, at the `failAt`-th operation of the armed kinds.
namespace fault_plan {
void arm(unsigned kinds, int failAt);
void disarm();
// The operations of the armed kinds counted since arm, and whether the fault was injected.
int counted();
bool fired();
}  // namespace fault_plan

inline constexpr bool kFaultPoints = true;

#else

constexpr bool injectedFault(FaultKind) { return false; }
inline constexpr bool kFaultPoints = false;

#endif

}  // namespace mervik
