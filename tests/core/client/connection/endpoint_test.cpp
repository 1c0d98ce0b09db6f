#include "core/client/connection/endpoint.hpp"

#include <gtest/gtest.h>

#include "core/account/service_hosts.hpp"
#include "core/client/connection/dial.hpp"
#include "support/test_certificate.hpp"

namespace mervik {
namespace {

TEST(Endpoint, AddressRules) {
  struct Case {
    const char* url;
    const char* error;  // nullptr when accepted
  };
  const Case cases[] = {
      {"wss://chat.example.org/ws", nullptr},
      {"WSS://chat.example.org/ws", nullptr},
      {"ws://127.0.0.1:8080/ws", nullptr},
      {"ws://127.9.8.7/ws", nullptr},
      {"ws://[::1]:9000/ws", nullptr},
      {"ws://localhost:8080/ws", "Для удалённого сервера требуется WSS"},
      {"ws://10.0.0.1/ws", "Для удалённого сервера требуется WSS"},
      {"ws://128.0.0.1/ws", "Для удалённого сервера требуется WSS"},
      {"https://chat.example.org/ws", "Для удалённого сервера требуется WSS"},
      {"wss://user@chat.example.org/ws", "Некорректный адрес сервера"},
      {"wss://user:pass@chat.example.org/ws", "Некорректный адрес сервера"},
      {"wss:///ws", "Некорректный адрес сервера"},
      {"chat.example.org/ws", "Некорректный адрес сервера"},
      {"", "Некорректный адрес сервера"},
  };
  for (const auto& c : cases) {
    auto ep = endpoint(Config{c.url, "", ""});
    if (c.error == nullptr) {
      EXPECT_TRUE(ep.has_value()) << c.url << ": " << (ep ? "" : ep.error().text());
    } else {
      ASSERT_FALSE(ep.has_value()) << c.url;
      EXPECT_EQ(ep.error().text(), c.error) << c.url;
    }
  }
}

TEST(Endpoint, CertificateTextDecidesTheRoots) {
  auto cert = test::makeTestCertificate();
  auto withCert = endpoint(Config{"wss://chat.example.org/ws", "", cert.certPem});
  ASSERT_TRUE(withCert.has_value());
  ASSERT_TRUE(withCert->trustedRootsPem.has_value());
  EXPECT_NE(withCert->trustedRootsPem->find("BEGIN CERTIFICATE"), std::string::npos);

  auto system = endpoint(Config{"wss://chat.example.org/ws", "", ""});
  ASSERT_TRUE(system.has_value());
  EXPECT_FALSE(system->trustedRootsPem.has_value());

  for (const std::string& bad : {std::string("not a certificate"), cert.keyPem,
                                 std::string("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n")}) {
    auto ep = endpoint(Config{"wss://chat.example.org/ws", "", bad});
    ASSERT_FALSE(ep.has_value());
    EXPECT_EQ(ep.error().text(), "Некорректный сертификат сервера");
  }
}

TEST(DialPlan, PathQueryAndHeaders) {
  struct Case {
    const char* url;
    std::chrono::milliseconds idle;
    const char* nickname;
    const char* expectUrl;
  };
  using std::chrono::milliseconds;
  const Case cases[] = {
      {"ws://127.0.0.1:9/ws", milliseconds(0), "", "ws://127.0.0.1:9/ws/account?name="},
      {"ws://127.0.0.1:9/ws/", milliseconds(0), "Аня", "ws://127.0.0.1:9/ws/account?name=%D0%90%D0%BD%D1%8F"},
      {"ws://127.0.0.1:9", milliseconds(0), "a b", "ws://127.0.0.1:9/account?name=a+b"},
      {"ws://127.0.0.1:9/ws?z=1&away=0&name=old&a=x", milliseconds(119'999), "",
       "ws://127.0.0.1:9/ws/account?a=x&name=&z=1"},
      {"ws://127.0.0.1:9/ws?z=1", milliseconds(120'000), "n", "ws://127.0.0.1:9/ws/account?away=1&name=n&z=1"},
  };
  for (const auto& c : cases) {
    auto plan = planDial(Config{c.url, "", ""}, DialRequest{c.idle, c.nickname, "session-token", "desktop"});
    ASSERT_TRUE(plan.has_value()) << c.url;
    EXPECT_EQ(plan->url, c.expectUrl);
    const auto& h = plan->options.headers;
    EXPECT_EQ(h.get("X-Mervik-Session").value_or(""), "session-token");
    EXPECT_EQ(h.get("X-Mervik-Platform").value_or(""), "desktop");
    EXPECT_EQ(h.get("X-Mervik-Attachment-Copies").value_or(""), "1");
    EXPECT_EQ(h.get("X-Mervik-Attachment-Checks").value_or(""), "1");
    EXPECT_FALSE(h.has("Authorization"));
    if (c.idle >= kAwayThreshold) {
      EXPECT_EQ(h.get("X-Mervik-Idle-Millis").value_or(""), std::to_string(c.idle.count()));
    } else {
      EXPECT_FALSE(h.has("X-Mervik-Idle-Millis"));
    }
  }
}

TEST(DialPlan, MainHostIsDialledAsTheSigninHost) {
  const std::string main(kServiceMainHost);
  const std::string signin(kServiceSigninHost);
  auto plan = planDial(Config{"wss://" + main + "/ws", "", ""}, DialRequest{});
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->url, "wss://" + signin + "/ws/account?name=");
  auto withPort = planDial(Config{"wss://" + main + ":443/ws", "", ""}, DialRequest{});
  ASSERT_TRUE(withPort.has_value());
  EXPECT_EQ(withPort->url, "wss://" + main + ":443/ws/account?name=");
}

TEST(DialPlan, ConnectionKeyAndDeviceKind) {
  auto plan = planDial(Config{"ws://127.0.0.1:9/ws", "key-1", ""}, DialRequest{{}, "", "t", ""});
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->options.headers.get("Authorization").value_or(""), "Bearer key-1");
  EXPECT_FALSE(plan->options.headers.has("X-Mervik-Platform"));
}

}  // namespace
}  // namespace mervik
