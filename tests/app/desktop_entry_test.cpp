/*
 * Checks the text of desktop entries in both directions: arguments are written as an Exec value
 * and read back, and the keys of an entry are picked out of a file's text. The first table demands
 * the exact text and the same arguments after reading; the second gives the reader commands in
 * forms the writer need not produce.
 */
#include "app/desktop_entry.hpp"

#include <gtest/gtest.h>

namespace mervik {
namespace {

using Args = std::vector<std::string>;

TEST(DesktopEntry, ExecLinesRoundTrip) {
  const struct {
    Args args;
    // Quoting of the argument and escaping of the file's string value are applied one after the
    // other. A backslash in a path thus becomes four in the file, and a double quote gets two
    // backslashes before it; a percent sign is doubled.
    std::string line;  // as written in the file
  } cases[] = {
      {{"/usr/bin/mervik"}, "/usr/bin/mervik"},
      {{"/usr/bin/mervik", "--autostart-in-tray"}, "/usr/bin/mervik --autostart-in-tray"},
      {{"/home/a b/Mervik/mervik"}, "\"/home/a b/Mervik/mervik\""},
      {{"/opt/say \"hi\"/mervik"}, "\"/opt/say \\\\\"hi\\\\\"/mervik\""},
      {{"/opt/back\\slash/mervik"}, "\"/opt/back\\\\\\\\slash/mervik\""},
      {{"/opt/100%/mervik"}, "/opt/100%%/mervik"},
      {{"/opt/100% sure/mervik"}, "\"/opt/100%% sure/mervik\""},
      {{"/home/Юля/Программы/mervik"}, "/home/Юля/Программы/mervik"},
      {{"/opt/$HOME/`x`/mervik"}, "\"/opt/\\\\$HOME/\\\\`x\\\\`/mervik\""},
      {{"/opt/it's;&|<>~*?#()/mervik"}, "\"/opt/it's;&|<>~*?#()/mervik\""},
      {{"/opt/tab\there/mervik"}, "\"/opt/tab\\there/mervik\""},
      {{"/opt/line\nbreak/mervik"}, "\"/opt/line\\nbreak/mervik\""},
      {{"/opt/mervik", ""}, "/opt/mervik \"\""},
  };
  for (const auto& c : cases) {
    auto line = execLine(c.args);
    ASSERT_TRUE(line) << c.line;
    EXPECT_EQ(*line, c.line);
    auto back = execArguments(*line);
    ASSERT_TRUE(back) << c.line << ": " << back.error().text();
    EXPECT_EQ(*back, c.args) << c.line;
  }
}

TEST(DesktopEntry, CommandsWrittenByOthersAreReadOrRefused) {
  // A lone `%U` disappears as an argument, while `%f` inside `--file=%f` leaves `--file=`. An
  // empty line is read as no arguments, which is not a refusal.
  const struct {
    std::string line;
    std::optional<Args> args;  // nullopt: refused
  } cases[] = {
      {"  mervik   --autostart-in-tray  ", Args{"mervik", "--autostart-in-tray"}},
      {"/usr/bin/mervik %U", Args{"/usr/bin/mervik"}},
      {"/usr/bin/mervik --file=%f", Args{"/usr/bin/mervik", "--file="}},
      {"\\s/x", Args{"/x"}},  // "\s" is a space
      {"", Args{}},
      {"\"/usr/bin/mer vik", std::nullopt},
      {"/usr/bin/mer$vik", std::nullopt},
      {"\"/usr/bin/mervik\"--x", std::nullopt},
      {"/usr/bin/it's", std::nullopt},
  };
  for (const auto& c : cases) {
    auto args = execArguments(c.line);
    if (c.args) {
      ASSERT_TRUE(args) << c.line << ": " << args.error().text();
      EXPECT_EQ(*args, *c.args) << c.line;
    } else {
      EXPECT_FALSE(args) << c.line;
    }
  }
}

TEST(DesktopEntry, RefusesCommandsItCannotWrite) {
  // Byte 0x01 is a control character without an escape here, and 0xFF cannot occur in UTF-8.
  EXPECT_FALSE(execLine({"/opt/\x01/mervik"}));
  EXPECT_FALSE(execLine({"/opt/\xFF/mervik"}));
}

TEST(DesktopEntry, KeysOfTheEntryGroupOnly) {
  const std::string text =
      "# comment\n[Other]\nExec=/bin/false\n\n[Desktop Entry]\r\nType = Application\r\n"
      "Exec=/usr/bin/mervik --autostart-in-tray\nName[ru]=Мервик\nExec=/bin/second\n  # indented comment\n"
      "broken line\n[Desktop Action x]\nHidden=true\n";
  const auto keys = desktopEntryKeys(text);
  // Type, Exec and Name[ru]. The first Exec in the group wins over /bin/second, lines of other
  // groups and the broken line are skipped, and spaces around "=" and the carriage return are
  // dropped.
  EXPECT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys.at("Exec"), "/usr/bin/mervik --autostart-in-tray");
  EXPECT_EQ(keys.at("Type"), "Application");
  EXPECT_EQ(keys.at("Name[ru]"), "Мервик");
  // A key before the first group header belongs to no group.
  EXPECT_TRUE(desktopEntryKeys("Exec=/x\n").empty());
}

}  // namespace
}  // namespace mervik
