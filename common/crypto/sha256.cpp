/*
 * Computes SHA-256 over a stream or a single buffer. The one-shot functions run a temporary stream
 * object, so both ways share the same OpenSSL calls. The context is created on construction, made
 * again if it was moved away, and restarted after each digest.
 */
#include "common/crypto/sha256.hpp"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

#include "common/codec/hex.hpp"

namespace lk::crypto {
namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "fatal: OpenSSL SHA-256 %s failed\n", what);
  std::abort();
}

}  // namespace

// Owns the OpenSSL context, which is ready for input as soon as the constructor returns.
struct Sha256::Ctx {
  EVP_MD_CTX* md = nullptr;
  Ctx() : md(EVP_MD_CTX_new()) {
    if (!md) die("context allocation");
    if (EVP_DigestInit_ex(md, EVP_sha256(), nullptr) != 1) die("init");
  }
  ~Ctx() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {}
// The destructor and the moves are defined here, where Ctx is complete; unique_ptr needs the full
// type to delete it.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(ByteView data) {
  if (!ctx_) ctx_ = std::make_unique<Ctx>();  // a moved-from object starts afresh
  // An empty view may carry a null pointer and adds nothing to the digest.
  if (data.empty()) return;
  if (EVP_DigestUpdate(ctx_->md, data.data(), data.size()) != 1) die("update");
}

Sha256Digest Sha256::finish() {
  if (!ctx_) ctx_ = std::make_unique<Ctx>();
  Sha256Digest out{};
  unsigned len = 0;
  if (EVP_DigestFinal_ex(ctx_->md, out.data(), &len) != 1 || len != out.size()) die("final");
  // A finalised context takes no more data until it is initialised again.
  if (EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr) != 1) die("init");
  return out;
}

Sha256Digest sha256(ByteView data) {
  Sha256 h;
  h.update(data);
  return h.finish();
}

std::string sha256_hex(ByteView data) { return codec::hex_encode(sha256(data)); }

}  // namespace lk::crypto
