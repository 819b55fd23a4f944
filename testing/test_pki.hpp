// A throw-away certificate authority for TLS tests: a CA certificate and one server
// certificate signed by it, both with P-256 keys, written as PEM files into `dir`.
// Aborts the test program when OpenSSL fails (a broken installation, not a test outcome).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace lk::testing {

struct TestPki {
  std::filesystem::path ca_cert;     // the CA's certificate: the trust anchor to hand a client
  std::filesystem::path server_cert; // the server's certificate followed by nothing else
  std::filesystem::path server_key;  // the server's private key
};

// `alt_names` are subjectAltName entries such as "DNS:localhost" or "IP:127.0.0.1".
TestPki make_test_pki(const std::filesystem::path& dir, const std::string& alt_names);

}  // namespace lk::testing
