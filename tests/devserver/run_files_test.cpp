// The files that let a person run the devserver again and again as if it were the real service:
// the port file (the same website origin every run) and the mail file (codes where they can be
// read).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "devserver_fixture.hpp"
#include "support/temp_dir.hpp"

namespace mervik::test {
namespace {

// Starts the devserver with a port file or a mail file in a temporary folder and compares the
// file's text with what the server reports or sends. readText and writeText let a test see and
// prepare these files, and HeldPort keeps a port busy so that a saved port can be one already
// taken. A server reads its port file at the start, so a test writes the text first and stops the
// server before the next round.
std::string readText(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces what the file held, so an empty text leaves an empty file. The stream is a temporary
// and closes at the end of the statement, before a server can look.
void writeText(const std::filesystem::path& file, const std::string& text) {
  std::ofstream(file) << text;
}

// A listening socket on a loopback port chosen by the system, closed at the end of the scope.
class HeldPort {
 public:
  // The port in the zeroed address is 0, which asks the system for a free one; getsockname then
  // writes the real number back. If a step fails, port_ stays 0, and the test asserts against
  // that.
  HeldPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
  }
  ~HeldPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time.
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

class RunFilesTest : public DevServerFixture {
 protected:
  void SetUp() override {}  // each test starts the server it needs

  devserver::DevServerOptions withPortFile() {
    devserver::DevServerOptions options;
    options.portFile = dir_.path() / "port";
    return options;
  }
  std::string savedPort() { return readText(dir_.path() / "port"); }

  TempDir dir_;
};

TEST_F(RunFilesTest, APortFileKeepsTheOriginAcrossRestarts) {
  startServer(withPortFile());
  const std::uint16_t first = server().port();
  ASSERT_NE(first, 0);
  EXPECT_EQ(savedPort(), std::to_string(first) + "\n");
  const std::string origin = server().origin();

  stopServer();
  startServer(withPortFile());
  EXPECT_EQ(server().port(), first);
  EXPECT_EQ(server().origin(), origin);
  EXPECT_EQ(http().get("/").status, 200);
}

// The port is held for the whole test, so no round can get it. The other texts are not a number,
// zero, a number above the highest port 65535, and nothing; each must end in a new port written
// over the bad text.
TEST_F(RunFilesTest, ATakenOrUnreadableSavedPortGivesANewOneThatIsSaved) {
  HeldPort taken;
  ASSERT_NE(taken.port(), 0);
  const std::vector<std::string> savedTexts = {std::to_string(taken.port()) + "\n", "not a port\n", "0\n", "70000\n", ""};
  for (const auto& text : savedTexts) {
    SCOPED_TRACE("saved: " + text);
    writeText(dir_.path() / "port", text);
    startServer(withPortFile());
    const std::uint16_t chosen = server().port();
    EXPECT_NE(chosen, 0);
    EXPECT_NE(chosen, taken.port());
    EXPECT_EQ(savedPort(), std::to_string(chosen) + "\n");
    EXPECT_EQ(http().get("/").status, 200);
    stopServer();
  }
}

TEST_F(RunFilesTest, MissingPortFileIsCreated) {
  startServer(withPortFile());
  EXPECT_EQ(savedPort(), std::to_string(server().port()) + "\n");
}

// The expected text grows by one line per mail and is compared with the whole file, so a lost,
// extra or reordered line fails.
TEST_F(RunFilesTest, EveryMailIsAppendedToTheMailFileAsOneLine) {
  devserver::DevServerOptions options;
  options.mailFile = dir_.path() / "mail.log";
  startServer(options);
  std::string expected;
  for (const std::string to : {"first@example.org", "second@example.org"}) {
    auto sent = http().post("/api/desktop/email", {{"action", "send"}, {"email", to}});
    ASSERT_EQ(sent.status, 200) << sent.body;
    const std::string code = mailedCode(to);
    ASSERT_EQ(code.size(), 8u);
    expected += "mail to " + to + " (signup): code " + code + "\n";
  }
  EXPECT_EQ(readText(options.mailFile), expected);
  const auto mode = std::filesystem::status(options.mailFile).permissions();
  // Only the owner may have access: mode 0600 leaves nothing under the mask 0077, while 0644 would
  // leave 0044 and fail.
  EXPECT_EQ(mode & (std::filesystem::perms::group_all | std::filesystem::perms::others_all), std::filesystem::perms::none);
}

}  // namespace
}  // namespace mervik::test
