// mervik: the desktop client.

#include <cstdio>
#include <string>
#include <vector>

#include "app/entry/process_entry.hpp"

// Passes the arguments after the program name to runProcess and returns its status.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return mervik::runProcess(args, stdout);
}
