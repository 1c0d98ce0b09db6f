/*
 * Turns the command line into a DevServerOptions in one pass, then checks the combinations that a
 * single argument cannot show. The first problem ends parsing with a message for the user, and no
 * partly filled options are returned. The help text is written by hand beside the parser, so a new
 * option needs a change in both.
 */
#include "devserver/options.hpp"

#include <charconv>

namespace mervik::devserver {

std::string usage() {
  return "usage: mervik-devserver [options]\n"
         "  --port N              listen on 127.0.0.1:N (0, the default, lets the system choose)\n"
         "  --data DIR            keep accounts, chats and files in DIR across restarts (default: memory)\n"
         "  --write-config DIR    write DIR/mervik-client.json for the client\n"
         "  --port-file FILE      reuse the port saved in FILE when it is free, and save the port used\n"
         "  --mail-file FILE      append a line with each mail's code to FILE\n"
         "  --demo                create a demo account with friends, a channel and history\n"
         "  --test                enable the control API under /control/ (for tests)\n"
         "  --connection-key KEY  require KEY as the chat clients' bearer key\n"
         "  --release FILE        serve FILE as the desktop client's newest release (signed with the test key)\n"
         "  --release-version V   the version X.Y.Z of that release (needed with --release)\n"
         "  --speech-encoder FILE offer FILE as the speech model's encoder (default: the build's stand-in)\n"
         "  --help                show this text\n";
}

// When an option is repeated, the last value wins. Paths are stored as given; whether they exist
// is not checked here.
Result<DevServerOptions> parseOptions(const std::vector<std::string>& args) {
  DevServerOptions options;
  bool portGiven = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Reads the argument after the option and moves `i` onto it, so the loop does not take the
    // value for an option. `i` is captured by reference for this. An empty value counts as
    // missing.
    auto value = [&](const char* name) -> Result<std::string> {
      if (i + 1 >= args.size() || args[i + 1].empty()) return fail(std::string(name) + " needs a value");
      return args[++i];
    };
    if (arg == "--help" || arg == "-h") {
      // Parsing goes on after --help, so an unknown option later in the line still fails.
      options.help = true;
    } else if (arg == "--test") {
      options.testApi = true;
    } else if (arg == "--demo") {
      options.demo = true;
    } else if (arg == "--port") {
      auto v = value("--port");
      if (!v) return fail(v.error());
      unsigned port = 0;
      auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), port);
      // from_chars stops at the first character that is not a digit, so "80a" parses as 80 and is
      // caught by the end check. 70000 fits an unsigned and needs the range check before the cast
      // to 16 bits.
      if (ec != std::errc() || end != v->data() + v->size() || port > 65535) {
        return fail("--port must be a number from 0 to 65535");
      }
      options.port = static_cast<std::uint16_t>(port);
      // Remembered separately because "--port 0" leaves the same value as no --port at all.
      portGiven = true;
    } else if (arg == "--data") {
      auto v = value("--data");
      if (!v) return fail(v.error());
      options.dataDir = *v;
    } else if (arg == "--write-config") {
      auto v = value("--write-config");
      if (!v) return fail(v.error());
      options.configDir = *v;
    } else if (arg == "--port-file") {
      auto v = value("--port-file");
      if (!v) return fail(v.error());
      options.portFile = *v;
    } else if (arg == "--mail-file") {
      auto v = value("--mail-file");
      if (!v) return fail(v.error());
      options.mailFile = *v;
    } else if (arg == "--connection-key") {
      auto v = value("--connection-key");
      if (!v) return fail(v.error());
      options.connectionKey = *v;
    } else if (arg == "--release") {
      auto v = value("--release");
      if (!v) return fail(v.error());
      options.releaseFile = *v;
    } else if (arg == "--release-version") {
      auto v = value("--release-version");
      if (!v) return fail(v.error());
      options.releaseVersion = *v;
    } else if (arg == "--speech-encoder") {
      auto v = value("--speech-encoder");
      if (!v) return fail(v.error());
      // Overrides the path preset from the build.
      options.speechEncoder = *v;
    } else {
      return fail("unknown option " + arg);
    }
  }
  // True when exactly one of the two is set; both or neither is fine.
  if (options.releaseFile.empty() != options.releaseVersion.empty()) {
    return fail("--release and --release-version go together");
  }
  // Checked after the loop, so the order of the two options does not matter.
  if (!options.portFile.empty() && portGiven) return fail("--port and --port-file exclude each other");
  return options;
}

}  // namespace mervik::devserver
