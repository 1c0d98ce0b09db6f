// mervik-devserver: the local stand-in for the Mervik service. Prints where it listens and the
// MERVIK_WEB_ORIGIN for the client on standard output, logs to standard error, and runs until
// SIGINT or SIGTERM.

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "devserver/dev_server.hpp"

int main(int argc, char** argv) {
  using namespace mervik::devserver;
  std::vector<std::string> args(argv + 1, argv + argc);
  auto options = parseOptions(args);
  if (!options) {
    std::fprintf(stderr, "mervik-devserver: %s\n\n%s", options.error().text().c_str(), usage().c_str());
    return 2;
  }
  if (options->help) {
    std::fputs(usage().c_str(), stdout);
    return 0;
  }

  // Every thread inherits the blocked signals, so only sigwait below receives them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  DevServer server(*options);
  if (auto started = server.start(); !started) {
    std::fprintf(stderr, "mervik-devserver: %s\n", started.error().text().c_str());
    return 1;
  }
  std::printf("Mervik devserver listening on %s\n", server.origin().c_str());
  std::printf("Chat server address: %s\n", server.chatUrl().c_str());
  if (!options->configDir.empty()) {
    std::printf("Connection file: %s\n", (options->configDir / "mervik-client.json").c_str());
  }
  if (options->demo) {
    std::printf("Demo account: %s / %s\n", server.demoAccount().email.c_str(), server.demoAccount().password.c_str());
  }
  if (options->testApi) std::printf("Control API: %s/control/\n", server.origin().c_str());
  std::printf("MERVIK_WEB_ORIGIN=%s\n", server.origin().c_str());
  std::fflush(stdout);

  int received = 0;
  sigwait(&signals, &received);
  std::fprintf(stderr, "mervik-devserver: stopping\n");
  server.stop();
  return 0;
}
