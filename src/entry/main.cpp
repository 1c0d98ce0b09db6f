// mervik: the desktop client.

#include <cstdio>
#include <string>
#include <vector>

#include "entry/malloc_settings.hpp"
#include "entry/process_entry.hpp"

// GTK, fontconfig and WebKit keep caches for the life of the process and never free them, which
// the leak checker of sanitizer builds would report at exit.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libjavascriptcoregtk-4.1.so\n"
         "leak:libwebkit2gtk-4.1.so\n"
         "leak:libglib-2.0.so\n"
         "leak:libgobject-2.0.so\n"
         "leak:libgtk-3.so\n"
         "leak:libgdk-3.so\n"
         "leak:libdbus-1.so\n";
}

int main(int argc, char** argv) {
  mervik::applyMallocSettings();
  std::vector<std::string> args(argv + 1, argv + argc);
  return mervik::runProcess(args, stdout);
}
