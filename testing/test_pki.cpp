/*
 * Builds a self-signed CA and a server certificate signed by it, then writes both and the server's
 * key as PEM. make_test_pki takes each certificate through the same order: make_cert fills in the
 * fields, add_ext adds the extensions, and X509_sign comes last because the signature covers them
 * all. The CA's key is never written to disk.
 */
#include "testing/test_pki.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>

namespace lk::testing {
namespace {

// Unlike assert, this still stops the program in builds with NDEBUG.
void check(bool ok) {
  if (!ok) std::abort();
}

EVP_PKEY* new_key() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  check(k != nullptr);
  return k;
}

// The context names issuer and subject so that values such as "hash" and "keyid:always" can be
// worked out from the certificates. X509_add_ext stores a copy, so the local extension is freed
// here.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr);
  check(X509_add_ext(cert, ext, -1) == 1);
  X509_EXTENSION_free(ext);
}

// A null issuer makes the certificate name itself as issuer, as a root does. The result is
// unsigned and owned by the caller.
X509* make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, long serial) {
  X509* cert = X509_new();
  check(cert != nullptr);
  // The field counts from zero, so 2 means X.509 version 3, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Starting an hour in the past keeps the certificate valid for a peer whose clock runs slightly
  // behind.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  return cert;
}

void write_pem(const std::filesystem::path& path, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "wb");
  check(f != nullptr);
  check(PEM_write_X509(f, cert) == 1);
  std::fclose(f);
}

void write_key(const std::filesystem::path& path, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "wb");
  check(f != nullptr);
  check(PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1);
  std::fclose(f);
}

}  // namespace

TestPki make_test_pki(const std::filesystem::path& dir, const std::string& alt_names) {
  std::filesystem::create_directories(dir);
  EVP_PKEY* ca_key = new_key();
  X509* ca = make_cert(ca_key, "Larkspire Test CA", nullptr, 1);
  add_ext(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
  add_ext(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  // The leaf's "keyid:always" copies this identifier from the CA, so it has to be in place before
  // the leaf's extensions are added.
  add_ext(ca, ca, NID_subject_key_identifier, "hash");
  check(X509_sign(ca, ca_key, EVP_sha256()) > 0);

  EVP_PKEY* leaf_key = new_key();
  X509* leaf = make_cert(leaf_key, "test server", ca, 2);
  add_ext(leaf, ca, NID_basic_constraints, "critical,CA:FALSE");
  add_ext(leaf, ca, NID_key_usage, "critical,digitalSignature");
  add_ext(leaf, ca, NID_ext_key_usage, "serverAuth");
  add_ext(leaf, ca, NID_subject_alt_name, alt_names.c_str());
  add_ext(leaf, ca, NID_authority_key_identifier, "keyid:always");
  check(X509_sign(leaf, ca_key, EVP_sha256()) > 0);

  TestPki pki{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  write_pem(pki.ca_cert, ca);
  write_pem(pki.server_cert, leaf);
  write_key(pki.server_key, leaf_key);
  X509_free(leaf);
  X509_free(ca);
  EVP_PKEY_free(leaf_key);
  EVP_PKEY_free(ca_key);
  return pki;
}

}  // namespace lk::testing
