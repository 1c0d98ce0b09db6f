// Which links the devserver may fetch, and the form it fetches them in.

#include "devserver/files/loopback_fetch.hpp"

#include <gtest/gtest.h>

namespace mervik::devserver {
namespace {

// A refused link gives no value. An accepted one comes back with its port written out, 80 or 443
// by scheme when absent, an empty path turned into "/", and the fragment removed.
TEST(LoopbackLink, AcceptsOnlyLiteralLoopbackAddresses) {
  struct Case {
    std::string link;
    std::optional<std::string> url;  // the canonical form fetched, nullopt: refused
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8080/a.png?x=1#frag", "http://127.0.0.1:8080/a.png?x=1"},
      {"http://127.1.2.3/a", "http://127.1.2.3:80/a"},
      {"https://127.0.0.1", "https://127.0.0.1:443/"},
      {"http://[::1]:9000/p", "http://[::1]:9000/p"},
      {"http://[::ffff:127.0.0.1]/p", "http://[::ffff:127.0.0.1]:80/p"},
      {"http://localhost:8080/a.png", std::nullopt},
      {"http://2130706433/", std::nullopt},
      {"http://0x7f.0.0.1/", std::nullopt},
      {"http://127.1/", std::nullopt},
      {"http://10.0.0.1/a.png", std::nullopt},
      {"http://[::2]/a", std::nullopt},
      {"http://[::ffff:10.0.0.1]/a", std::nullopt},
      {"http://user:pw@127.0.0.1/a", std::nullopt},
      {"http://127.0.0.1:0/a", std::nullopt},
      {"ftp://127.0.0.1/a", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"not a link", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = loopbackLink(c.link);
    ASSERT_EQ(got.has_value(), c.url.has_value()) << c.link;
    if (got) {
      EXPECT_EQ(got->url, *c.url) << c.link;
    }
  }
  EXPECT_TRUE(loopbackLink("http://127.0.0.1:4567/x", 4567)->ownListener);
  EXPECT_TRUE(loopbackLink("http://[::ffff:127.0.0.1]:4567/x", 4567)->ownListener);
  EXPECT_FALSE(loopbackLink("http://127.0.0.2:4567/x", 4567)->ownListener);
  EXPECT_FALSE(loopbackLink("https://127.0.0.1:4567/x", 4567)->ownListener);
}

}  // namespace
}  // namespace mervik::devserver
