#pragma once
// A throw-away TLS identity for HTTPS tests: a self-signed P-256 certificate for 127.0.0.1 and
// localhost, valid for 30 days, that clients trust by naming the certificate file as their CA.
#include <filesystem>

namespace ldv::site_double {

struct TestCertificate {
  std::filesystem::path cert_pem;
  std::filesystem::path key_pem;
};

// Writes "site-cert.pem" and "site-key.pem" (mode 0600) into `dir`. RuntimeError on failure.
TestCertificate write_test_certificate(const std::filesystem::path& dir);

}  // namespace ldv::site_double
