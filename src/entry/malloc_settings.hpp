#pragma once
// Process-wide settings of the C library's allocator, made once at start.

namespace mervik {

// Keeps large blocks out of the thread arenas so that freeing them gives the memory back.
void applyMallocSettings();

}  // namespace mervik
