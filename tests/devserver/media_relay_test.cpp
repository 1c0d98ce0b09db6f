// The relay addresses of linked media and the links they name.

#include "devserver/files/media_relay.hpp"

#include <gtest/gtest.h>

#include "util/base64.hpp"

namespace mervik::devserver {
namespace {

// Builds a relay address from origin, kind and link, cuts the known prefix off and expects
// relayedLink to give back the same link, Cyrillic letters included; addresses that do not decode
// to an acceptable web link must yield nothing.
TEST(MediaRelay, AddressesRoundTripAndRefuseWhatIsNoLink) {
  const std::string link = "http://127.0.0.1:8080/картинка.png?a=1&b=2";
  const std::string address = mediaRelayAddress("http://127.0.0.1:1", "preview", link);
  const std::string prefix = "http://127.0.0.1:1/ws/files/media/preview/";
  ASSERT_TRUE(address.starts_with(prefix));
  EXPECT_EQ(address.find('='), std::string::npos);  // unpadded
  EXPECT_EQ(relayedLink(address.substr(prefix.size())), link);

  auto encode = [](std::string_view s) { return base64Encode(asBytes(s), Base64Alphabet::UrlSafe, Base64Padding::Unpadded); };
  // Covers an empty address, characters outside the alphabet, a wrong scheme, plain text, a stray
  // '=' and a link over kMaxRelayedLink.
  for (const std::string& bad : {std::string(), std::string("!!!"), encode("ftp://127.0.0.1/a"), encode("just text"),
                                 base64Encode(asBytes(std::string_view("http://127.0.0.1/a"))) + "=",
                                 encode("http://127.0.0.1/" + std::string(kMaxRelayedLink, 'a'))}) {
    EXPECT_FALSE(relayedLink(bad).has_value()) << bad.substr(0, 40);
  }
}

}  // namespace
}  // namespace mervik::devserver
