// The browser host's scripted file dialogs: each answer is taken once, an empty one cancels, a
// missing one fails, and every question is noted.

#include "shell/folder_dialogs.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <sstream>

#include "support/temp_dir.hpp"

namespace mervik::shell {
namespace {

ByteView bytesOf(std::string_view text) { return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()); }

std::vector<boost::json::object> asked(const test::TempDir& dir) {
  std::vector<boost::json::object> lines;
  auto content = dir.read("asked");
  if (!content) return lines;
  std::istringstream in(std::string(content->begin(), content->end()));
  for (std::string line; std::getline(in, line);) lines.push_back(boost::json::parse(line).as_object());
  return lines;
}

TEST(FolderDialogs, EachAnswerIsTakenOnceAndEveryQuestionNoted) {
  test::TempDir dir;
  auto dialogs = folderDialogs(dir.path());
  ASSERT_TRUE(dir.write("save", bytesOf("/tmp/куда/файл.pdf\n")));
  auto saved = dialogs->saveFile("Сохранить вложение", "Расписание.pdf");
  ASSERT_TRUE(saved.has_value()) << saved.error().text();
  EXPECT_EQ(*saved, "/tmp/куда/файл.pdf");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "save"));

  // The answer was used up: the next save dialog has none.
  auto again = dialogs->saveFile("Сохранить вложение", "Другой.pdf");
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(is(again.error(), errNoDialogAnswer));

  // An empty answer is a cancelled dialog; the open answer is not taken by a save dialog.
  ASSERT_TRUE(dir.write("open", bytesOf("")));
  ASSERT_FALSE(dialogs->saveFile("Сохранить вложение", "x").has_value());
  auto opened = dialogs->openFile("Отправить как файл");
  ASSERT_TRUE(opened.has_value()) << opened.error().text();
  EXPECT_EQ(*opened, "");

  const auto lines = asked(dir);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].at("dialog"), "save");
  EXPECT_EQ(lines[0].at("title"), "Сохранить вложение");
  EXPECT_EQ(lines[0].at("suggestedName"), "Расписание.pdf");
  EXPECT_EQ(lines[1].at("suggestedName"), "Другой.pdf");
  EXPECT_EQ(lines[3].at("dialog"), "open");
  EXPECT_EQ(lines[3].at("title"), "Отправить как файл");
}

TEST(FolderDialogs, AFolderThatCannotBeWrittenFailsTheDialog) {
  test::TempDir dir;
  auto dialogs = folderDialogs(dir.path() / "missing");
  auto opened = dialogs->openFile("Отправить как файл");
  EXPECT_FALSE(opened.has_value());
}

}  // namespace
}  // namespace mervik::shell
