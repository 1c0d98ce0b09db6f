#pragma once
// The line every benchmark prints first: the CPU model, the cores the program may run on, the
// CPU features its figures depend on (SHA-256 and AES in hardware, the vector units) and the
// load average, so that figures from different machines or busy minutes are not compared.

#include <sched.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace mervik::bench {

inline std::string machineLine() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line, model = "unknown CPU";
  std::set<std::string> flags;
  bool haveModel = false, haveFlags = false;
  while ((!haveModel || !haveFlags) && std::getline(cpuinfo, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, line.find_last_not_of(" \t", colon - 1) + 1);
    std::string value = colon + 2 <= line.size() ? line.substr(colon + 2) : "";
    if (key == "model name" && !haveModel) {
      model = value;
      haveModel = true;
    } else if (key == "flags" && !haveFlags) {
      std::istringstream words(value);
      for (std::string flag; words >> flag;) flags.insert(flag);
      haveFlags = true;
    }
  }
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  int cores = sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 0;

  std::string out = "machine: \"" + model + "\", " + std::to_string(cores) + " cores;";
  for (const char* flag : {"sha_ni", "aes", "avx2", "avx512f"}) {
    out += ' ';
    out += flag;
    out += flags.count(flag) ? " yes" : " no";
    out += ',';
  }
  std::ifstream loadavg("/proc/loadavg");
  double one = 0, five = 0;
  if (loadavg >> one >> five) {
    char text[64];
    std::snprintf(text, sizeof text, " load average %.2f (1 min) %.2f (5 min)", one, five);
    out += text;
  } else {
    out.pop_back();
  }
  return out;
}

inline void printMachine() { std::printf("%s\n", machineLine().c_str()); }

}  // namespace mervik::bench
