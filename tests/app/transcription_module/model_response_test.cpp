/*
 * Pins two helpers of the model download: httpsRedirect, which resolves a Location value against
 * the current address, and declaredLength, which parses a size. Both answer nullopt for input they
 * refuse.
 */
#include "app/transcription_module/model_response.hpp"

#include <gtest/gtest.h>

namespace mervik {
namespace {

TEST(ModelResponse, FollowsOnlyHttpsRedirects) {
  const std::string base = "https://models.example/a/b/encoder.onnx?rev=1";
  struct Case {
    const char* location;
    std::optional<std::string> target;
  };
  // The relative c.onnx replaces only the last segment of /a/b/encoder.onnx, and the base's ?rev=1
  // is not carried over. A target keeps its own query but loses its fragment.
  const Case cases[] = {
      {"https://cdn.example/x.onnx", "https://cdn.example/x.onnx"},
      {"/resolve/main/x.onnx", "https://models.example/resolve/main/x.onnx"},
      {"c.onnx", "https://models.example/a/b/c.onnx"},
      {"//cdn.example/p?q=1#part", "https://cdn.example/p?q=1"},
      {"http://cdn.example/x.onnx", std::nullopt},
      {"ftp://cdn.example/x.onnx", std::nullopt},
      {"https:///no-host", std::nullopt},
      {"https://bad host/", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(httpsRedirect(base, c.location), c.target) << c.location;
  EXPECT_EQ(httpsRedirect("http://127.0.0.1:9/x", "/y"), std::nullopt);
}

TEST(ModelResponse, ReadsTheDeclaredLengthStrictly) {
  EXPECT_EQ(declaredLength("224570477"), 224570477u);
  EXPECT_EQ(declaredLength("0"), 0u);
  // This is 2^64 - 1, the largest accepted value; one more, in the list below, must be refused
  // rather than wrap to 0.
  EXPECT_EQ(declaredLength("18446744073709551615"), 18446744073709551615u);
  for (const char* bad : {"", "-1", "+5", " 5", "5 ", "1e3", "18446744073709551616", "0x10"}) {
    EXPECT_EQ(declaredLength(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace mervik
