// The devserver as the release server: its options, the control route, the signed manifest and
// the executable with byte ranges.

#include <gtest/gtest.h>

#include "app/update/release_manifest.hpp"
#include "devserver/dev_server.hpp"
#include "devserver/options.hpp"
#include "devserver/release/release_server.hpp"
#include "net/http_client.hpp"
#include "support/temp_dir.hpp"
#include "update/update_fixture.hpp"

namespace mervik {
namespace {

using namespace std::chrono_literals;

// Either option alone is refused, and so are an option without its value and an empty version.
TEST(ReleaseOptions, ReleaseFileAndVersionGoTogether) {
  auto both = devserver::parseOptions({"--release", "/tmp/mervik", "--release-version", "1.0.1"});
  ASSERT_TRUE(both.has_value()) << both.error().text();
  EXPECT_EQ(both->releaseFile, "/tmp/mervik");
  EXPECT_EQ(both->releaseVersion, "1.0.1");
  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {"--release", "/tmp/mervik"}, {"--release-version", "1.0.1"}, {"--release"}, {"--release-version", ""}}) {
    EXPECT_FALSE(devserver::parseOptions(bad).has_value()) << bad[0];
  }
}

class ReleaseRoutes : public ::testing::Test {
 protected:
  // Needs `start` first, since the address comes from the running server. An empty `range` sends
  // no Range header at all.
  Result<HttpResponse> send(const std::string& method, const std::string& path, std::string body = "",
                            std::string range = "") {
    HttpRequest r;
    r.method = method;
    r.url = server_->origin() + path;
    r.body = toBytes(body);
    if (!range.empty()) r.headers.set("Range", range);
    return http_.send(Context::background(), std::move(r));
  }
  // Turns the test API on whatever the caller passed, as the tests below use the control routes. A
  // failed ASSERT here leaves only this helper, not the test that called it.
  void start(devserver::DevServerOptions options) {
    options.testApi = true;
    server_ = std::make_unique<devserver::DevServer>(std::move(options));
    ASSERT_TRUE(server_->start().has_value());
  }

  // Declared before the server and so destroyed after it: the release file is there for as long as
  // the server is.
  test::TempDir dir_;
  std::unique_ptr<devserver::DevServer> server_;
  // Requests go straight to loopback whatever proxy the machine has set, and a server that hangs
  // fails the test after 10 seconds.
  HttpClient http_{[] {
    HttpClientOptions o;
    o.proxy = ProxyMode::None;
    o.timeLimit = 10s;
    return o;
  }()};
};

TEST_F(ReleaseRoutes, ServesTheFileGivenAtStartSignedAndByRange) {
  const Bytes program = test::programBytes(200000, 4);
  auto file = dir_.write("mervik", program);
  ASSERT_TRUE(file.has_value());
  devserver::DevServerOptions options;
  options.releaseFile = *file;
  options.releaseVersion = "2.3.4";
  start(options);

  auto manifest = send("GET", "/api/desktop/update");
  ASSERT_TRUE(manifest.has_value());
  ASSERT_EQ(manifest->status, 200);
  auto parsed = parseManifest(manifest->text());
  ASSERT_TRUE(parsed.has_value());
  // The whole manifest can be compared, signature included, because Ed25519 gives the same
  // signature for the same key and message.
  EXPECT_EQ(*parsed, test::signedManifest("2.3.4", program, "linux-amd64"));
  EXPECT_TRUE(parsed->verify(test::releaseTestKey(), "linux-amd64").has_value());

  // Both ends of a byte range are inclusive: 131072 to 199999 is 68,928 bytes, the tail of a
  // 200,000-byte file.
  auto part = send("GET", devserver::kDefaultReleaseDownloadPath, "", "bytes=131072-199999");
  ASSERT_TRUE(part.has_value());
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->headers.get("Content-Range").value_or(""), "bytes 131072-199999/200000");
  EXPECT_EQ(part->body, Bytes(program.begin() + 131072, program.end()));
}

// The server starts without a release and answers 404; each accepted POST then changes what the
// running server offers.
TEST_F(ReleaseRoutes, TheControlRouteSetsTheReleaseAndItsFaults) {
  start({});
  auto none = send("GET", "/api/desktop/update");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->status, 404);

  const Bytes program = test::programBytes(1000, 5);
  // The faulty manifest still parses, so the fault shows only when the signature is verified.
  auto set = send("POST", "/control/release",
                  R"({"version":"1.0.1","data":")" + base64Encode(program) + R"(","fault":"wrong-signature"})");
  ASSERT_TRUE(set.has_value());
  ASSERT_EQ(set->status, 200) << set->text();
  auto manifest = send("GET", "/api/desktop/update");
  ASSERT_TRUE(manifest.has_value());
  auto parsed = parseManifest(manifest->text());
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->verify(test::releaseTestKey(), "linux-amd64").error().text(), "invalid update signature");

  // This POST names no fault, and the manifest then verifies for its own platform, so a POST
  // replaces the whole setting and the earlier fault is gone.
  auto other = send("POST", "/control/release",
                    R"({"version":"1.0.1","data":")" + base64Encode(program) + R"(","platform":"windows-amd64"})");
  ASSERT_TRUE(other.has_value());
  ASSERT_EQ(other->status, 200);
  parsed = parseManifest(send("GET", "/api/desktop/update")->text());
  ASSERT_TRUE(parsed.has_value());
  EXPECT_FALSE(parsed->verify(test::releaseTestKey(), "linux-amd64").has_value());
  EXPECT_TRUE(parsed->verify(test::releaseTestKey(), "windows-amd64").has_value());

  ASSERT_TRUE(send("GET", devserver::kDefaultReleaseDownloadPath, "", "bytes=0-99").has_value());
  auto ranges = send("GET", "/control/release/ranges");
  ASSERT_TRUE(ranges.has_value());
  // The manifest requests made before are not in the list; it holds the ranges asked of the
  // download.
  EXPECT_EQ(ranges->text(), R"({"ranges":["bytes=0-99"]})");

  // Version and Base64 data are well formed, so the unknown fault name is what earns the 400.
  auto unknown = send("POST", "/control/release", R"({"version":"1.0.1","data":"AAAA","fault":"slow"})");
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(unknown->status, 400);
}

}  // namespace
}  // namespace mervik
