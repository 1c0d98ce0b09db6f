#pragma once
// A self-signed certificate made at run time for TLS peers on loopback.

#include <string>

namespace mervik::test {

struct TestCertificate {
  std::string certPem;  // the certificate; trusting it as a root trusts the peer
  std::string keyPem;   // its private key (PKCS #8)
};

// A fresh P-256 key and a self-signed certificate for `commonName`, valid for a day, with the
// subject alternative names 127.0.0.1, ::1 and localhost. Each call makes a new key, so two
// certificates never trust each other.
TestCertificate makeTestCertificate(const std::string& commonName = "127.0.0.1");

}  // namespace mervik::test
