// The process the crash test kills: it caches a stream of chat events into the history, keeps a
// counter in the page's storage and downloads files into the attachment cache, and says on its
// standard output what it has committed, as the page would be told. It never stops by itself.
//
// Usage: reliability_crash_worker FOLDER FIRST_EVENT. FOLDER holds "history-key" (64 hex digits);
// the stores live beside it. Lines written: "event N", "storage N", "file ID" (after each commit).

#include <unistd.h>

#include <boost/json/parse.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/client/files/file_session.hpp"
#include "core/client/history/event_cache.hpp"
#include "core/client/history/history_store.hpp"
#include "core/client/history/local_history.hpp"
#include "reliability/crash_stream.hpp"
#include "shell/page_storage.hpp"
#include "support/fake_file_server.hpp"
#include "support/platform_fakes.hpp"
#include "util/context.hpp"
#include "util/hex.hpp"

namespace {

using namespace mervik;
namespace fs = std::filesystem;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "crash worker: %s\n", what.c_str());
  std::exit(2);
}

// One unbuffered line, so what the parent reads is exactly what was committed before it.
void say(const std::string& line) {
  const std::string text = line + "\n";
  if (::write(STDOUT_FILENO, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::exit(3);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) die("usage: reliability_crash_worker FOLDER FIRST_EVENT");
  const fs::path folder = argv[1];
  const int first = std::atoi(argv[2]);

  std::ifstream keyFile(folder / "history-key");
  std::string keyHex;
  keyFile >> keyHex;
  auto key = hexDecode(keyHex);
  if (!key || key->size() != 32) die("no history key");
  LocalHistory history = newLocalHistory(SecretBytes(*key));
  auto store = HistoryStore::open(folder / "history.db", std::chrono::seconds(5));
  if (!store) die(store.error().text());
  history.db = *store;

  shell::PageStorageOptions storageOptions;
  storageOptions.pollInterval = std::chrono::milliseconds(0);
  auto storage = shell::PageStorage::open(folder / "page-storage.json", nullptr, storageOptions);
  if (!storage) die(storage.error().text());

  test::FakeFileServer server;
  FileSessionOptions fileOptions;
  fileOptions.progressInterval = std::chrono::milliseconds(0);
  auto files = FileSession::open(Context::background(), server.config(), server.key(), folder / "attachments",
                                 nullptr, test::plainProtect, fileOptions);
  if (!files) die(files.error().text());

  for (int n = first;; ++n) {
    const std::string raw = crash_stream::messageEvent(n);
    auto event = cacheableEvent("message", raw);
    if (!event) die("the event does not decode");
    if (auto applied = applyCachedEvent(history, "message", *event); !applied) die(applied.error().text());
    say("event " + std::to_string(n));

    if (auto set = (*storage)->set("mervik.counter", boost::json::value(n), "page"); !set) die(set.error().text());
    say("storage " + std::to_string(n));

    if (n % crash_stream::kFileEvery == 0) {
      File file = crash_stream::file(n);
      server.addIncoming(file, crash_stream::fileContent(n));
      file.Size = static_cast<std::int64_t>(crash_stream::fileContent(n).size());
      if (auto received = (*files)->receiveFile(false, file); !received) die(received.error().text());
      say("file " + file.ID);
    }
  }
}
