#include "entry/malloc_settings.hpp"

#include <malloc.h>

namespace mervik {

namespace {

// Blocks from this size up get their own mapping, which free() unmaps at once.
constexpr int kMmapThreshold = 1024 * 1024;
// Free memory an arena may keep at its top before it is handed back; each thread that ran a
// large call has an arena of its own, so this is kept once per such thread.
constexpr int kTrimThreshold = 256 * 1024;

}  // namespace

// glibc raises its mmap threshold each time a mapped block is freed, up to 32 MiB, and the trim
// threshold with it (to twice that). After one large bridge message (a Base64 attachment grows
// its buffers by doubling) every later block under 32 MiB is carved from a thread's arena, and a
// thread arena hands back its free top only above the raised trim threshold; malloc_trim does
// not touch it either. The process then keeps the message's peak for good. Fixed thresholds
// turn the adjustment off: large blocks always map and unmap, arenas keep only small change.
void applyMallocSettings() {
#if defined(__GLIBC__)
  ::mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  ::mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
#endif
}

}  // namespace mervik
