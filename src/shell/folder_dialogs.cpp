/*
 * Answers open and save dialogs from files in one folder. Both calls run answer(), which holds the
 * mutex while it appends the question to "asked", reads the file named after the dialog, removes
 * it and returns its text. The question is noted first, so a dialog that then finds no answer is
 * still on record.
 */
#include "shell/folder_dialogs.hpp"

#include <fstream>
#include <mutex>
#include <string>
#include <system_error>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "util/atomic_file.hpp"

namespace mervik::shell {

const Error errNoDialogAnswer("no answer was prepared for the file dialog");

namespace {

// A path is far below this; anything longer is not an answer.
constexpr std::size_t kAnswerLimit = 64 * 1024;

class FolderDialogs final : public DialogProvider {
 public:
  explicit FolderDialogs(std::filesystem::path folder) : folder_(std::move(folder)) {}

  Result<std::string> openFile(const std::string& title) override { return answer("open", title, ""); }

  Result<std::string> saveFile(const std::string& title, const std::string& suggestedName) override {
    return answer("save", title, suggestedName);
  }

 private:
  Result<std::string> answer(const std::string& dialog, const std::string& title, const std::string& suggestedName) {
    std::lock_guard lock(mu_);
    if (auto noted = note(dialog, title, suggestedName); !noted) return fail(noted.error());
    const auto file = folder_ / dialog;
    auto read = readFileLimited(file, kAnswerLimit);
    if (!read) {
      // Keeps errNoDialogAnswer as the cause, so callers can tell a missing answer from a failed
      // read.
      if (is(read.error(), errFileNotFound)) return fail(Error(errNoDialogAnswer.text() + " (" + dialog + ")", errNoDialogAnswer));
      return fail(Error::wrap("cannot read the dialog's answer", read.error()));
    }
    // Taken once: the next dialog needs an answer of its own.
    std::error_code ec;
    std::filesystem::remove(file, ec);
    // Line ends are cut from the end only: "/tmp/a.txt\r\n" gives "/tmp/a.txt", and a file holding
    // just "\n" gives the empty path of a cancelled dialog.
    std::string path(read->begin(), read->end());
    while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
    return path;
  }

  Result<void> note(const std::string& dialog, const std::string& title, const std::string& suggestedName) {
    boost::json::object line{{"dialog", dialog}, {"title", title}, {"suggestedName", suggestedName}};
    std::ofstream out(folder_ / "asked", std::ios::app | std::ios::binary);
    out << boost::json::serialize(line) << '\n';
    // Flushed before the check, so a failed write shows in the stream state as a failed open does.
    out.flush();
    if (!out) return fail("cannot note the file dialog in " + folder_.string());
    return {};
  }

  const std::filesystem::path folder_;
  std::mutex mu_;
};

}  // namespace

std::shared_ptr<DialogProvider> folderDialogs(std::filesystem::path folder) {
  return std::make_shared<FolderDialogs>(std::move(folder));
}

}  // namespace mervik::shell
