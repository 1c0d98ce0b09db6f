#pragma once
// The executable's entry: the start mode from the command line, this window's account
// selection, and the application around the desktop shell.

#include <cstdio>
#include <string>
#include <vector>

namespace mervik {

// Runs the process for the arguments after the program name and answers its exit status. In
// the account-window mode exactly one line goes to `out` before anything else: "OK", or the
// text of the failure that keeps the window from opening.
int runProcess(const std::vector<std::string>& args, std::FILE* out);

}  // namespace mervik
