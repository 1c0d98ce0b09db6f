/*
 * Defines the errors with which readLine reports ended output and timeouts.
 */
#include "platform/child_process.hpp"

namespace mervik {

const Error errChildOutputEnded("the child process ended its output before a complete line");
const Error errChildTimeout("the child process did not answer in time");

}  // namespace mervik
