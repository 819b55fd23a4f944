/*
 * Checks the signing form, the decoders and the host rule against literal bytes and texts, then
 * runs the whole login chain from stored key to signature. The tables pair each input with its
 * exact result or error text, so a reworded error fails here too. The last test signs a message
 * assembled from decoded values and has it verified by the project's own code, by OpenSSL's
 * library and, where available, by its command line tool.
 */
#include "runner/state/canon.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/codec/base64.hpp"
#include "common/codec/hex.hpp"
#include "runner/state/keystore.hpp"
#include "testing/hermetic.hpp"

namespace lk::state {
namespace {

namespace fs = std::filesystem;

TEST(CanonicalBytes, LayoutAndLengths) {
  // The empty field in the middle must still leave its two zero length bytes, or the fields after
  // it would be ambiguous.
  Bytes a = {'a', 'b', 'c'}, empty, b = {1, 2};
  auto out = canonical_bytes({a, empty, b});
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, (Bytes{'W', 'F', '1', 0, 3, 'a', 'b', 'c', 0, 0, 0, 2, 1, 2}));
  EXPECT_EQ(out->size(), 14u);

  EXPECT_EQ(*canonical_bytes({}), (Bytes{'W', 'F', '1'}));

  // 300 is 0x012c, so both length bytes are non-zero and differ, and a swapped byte order would
  // show. The total is 3 + 2 + 300.
  Bytes f300(300, 7);
  auto o300 = canonical_bytes({f300});
  ASSERT_TRUE(o300);
  EXPECT_EQ((*o300)[3], 0x01);
  EXPECT_EQ((*o300)[4], 0x2c);
  EXPECT_EQ(o300->size(), 305u);

  Bytes max(65535, 1);
  auto omax = canonical_bytes({max});
  ASSERT_TRUE(omax);
  EXPECT_EQ((*omax)[3], 0xff);
  EXPECT_EQ((*omax)[4], 0xff);

  Bytes too_long(65536, 1);
  // The valid first field does not help: one oversized field fails the whole form, with no partial
  // output.
  auto r = canonical_bytes({a, too_long});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "field of 65536 bytes is too long for the signing form");
}

TEST(CanonicalBytes, DomainWordsHaveTheirFixedWidths) {
  EXPECT_EQ(kLoginDomain.size(), 10u);
  EXPECT_EQ(kPairDomain.size(), 10u);
  EXPECT_EQ(kRotateDomain.size(), 12u);
}

TEST(DecodeNonce, Table) {
  Bytes raw(32);
  // From i = 6 on the sum passes 255 and the cast wraps it: 0xf0 + 18 = 258 becomes 2.
  for (int i = 0; i < 32; ++i) raw[i] = static_cast<std::uint8_t>(0xf0 + i * 3);  // has +/ and -_ in Base64
  std::string hex = codec::hex_encode(raw);
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string padded = codec::base64_encode(raw);
  std::string bare = codec::base64_encode(raw, codec::Base64Alphabet::standard, false);
  std::string url = codec::base64_encode(raw, codec::Base64Alphabet::url_safe, false);
  // Makes sure the spellings really differ, so the loop below does not test the same text twice
  // under several names.
  ASSERT_NE(padded, bare);
  ASSERT_NE(bare, url);
  for (const std::string& text : {hex, upper, padded, bare, url, codec::base64_encode(raw, codec::Base64Alphabet::url_safe),
                                  bare + "=====",}) {
    auto n = decode_nonce(text);
    ASSERT_TRUE(n) << text << ": " << n.error().to_string();
    EXPECT_TRUE(std::equal(n->begin(), n->end(), raw.begin())) << text;
  }

  std::string hex_with_g = hex;
  hex_with_g[10] = 'g';  // 64 Base64 characters: 48 bytes
  // An empty text decodes to zero bytes and so fails on length, not on format. The case ending in
  // "B" has 43 characters, 258 bits for 256 bits of data; the two spare bits must be zero, and "B"
  // (value 1) sets one of them.
  struct Bad {
    std::string text, error;
  } bad[] = {
      {hex_with_g, "nonce must be 32 bytes"},
      {codec::base64_encode(Bytes(31, 1)), "nonce must be 32 bytes"},
      {codec::base64_encode(Bytes(33, 1)), "nonce must be 32 bytes"},
      {"", "nonce must be 32 bytes"},
      {"not a nonce!", "nonce is not hex/base64"},
      {padded.substr(0, 42) + "B", "nonce is not hex/base64"},  // non-zero trailing bits
      {"+-" + bare.substr(2), "nonce is not hex/base64"},  // both alphabets mixed
      {"=" + bare, "nonce is not hex/base64"},
  };
  for (const auto& b : bad) {
    auto n = decode_nonce(b.text);
    ASSERT_FALSE(n) << b.text;
    EXPECT_EQ(n.error().to_string(), b.error) << b.text;
  }
}

TEST(DecodeDeviceId, Table) {
  DeviceId want = {0x0b, 0x8f, 0x3c, 0x1e, 0x2f, 0x6a, 0x4c, 0x55, 0x9d, 0x7e, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e, 0x6f};
  for (std::string_view text : {"0b8f3c1e-2f6a-4c55-9d7e-1a2b3c4d5e6f", "0b8f3c1e2f6a4c559d7e1a2b3c4d5e6f",
                                "0B8F3C1E-2F6A-4C55-9D7E-1A2B3C4D5E6F", "-0b8f3c1e2f6a4c55--9d7e1a2b3c4d5e6f-"}) {
    auto id = decode_device_id(text);
    ASSERT_TRUE(id) << text;
    EXPECT_EQ(*id, want) << text;
  }
  // An odd digit count fails as hex before the size is looked at: 31 digits are "not hex", while
  // 30 digits decode to 15 bytes and fail on length. Braces and spaces are not removed as dashes
  // are.
  struct Bad {
    std::string_view text, error;
  } bad[] = {
      {"0b8f3c1e-2f6a-4c55-9d7e-1a2b3c4d5e6", "device_id is not hex/UUID"},
      {"0b8f3c1e-2f6a-4c55-9d7e-1a2b3c4d5e6g", "device_id is not hex/UUID"},
      {"{0b8f3c1e-2f6a-4c55-9d7e-1a2b3c4d5e6f}", "device_id is not hex/UUID"},
      {"0b8f3c1e 2f6a4c559d7e1a2b3c4d5e6f", "device_id is not hex/UUID"},
      {"0b8f3c1e2f6a4c559d7e1a2b3c4d5e", "device_id must be 16 bytes"},
      {"0b8f3c1e2f6a4c559d7e1a2b3c4d5e6f00", "device_id must be 16 bytes"},
      {"", "device_id must be 16 bytes"},
  };
  for (const auto& b : bad) {
    auto id = decode_device_id(b.text);
    ASSERT_FALSE(id) << b.text;
    EXPECT_EQ(id.error().to_string(), b.error) << b.text;
  }
}

TEST(ServerHost, Table) {
  struct Case {
    std::string_view url, host;
  } cases[] = {
      {"https://Band.Example.COM", "band.example.com"},
      {"https://user:pw@API.example.com:8443/base/path?q#f", "api.example.com"},
      {"http://127.1:8080/", "127.0.0.1"},
      {"http://[0:0:0:0:0:0:0:1]:3000", "[::1]"},
      {"https://[2001:DB8::1]/", "[2001:db8::1]"},
      {"https://example.com./", "example.com."},
      {"  https://b\xC3\xBC" "cher.example/\n", "xn--bcher-kva.example"},
      {"custom://Opaque.Host/x", "opaque.host"},
  };
  for (const auto& c : cases) {
    auto h = server_host(c.url);
    ASSERT_TRUE(h) << c.url << ": " << h.error().to_string();
    EXPECT_EQ(*h, c.host) << c.url;
  }
  // Parser failures carry their cause after the second part of the message; addresses that parse
  // but name no host get the other text.
  struct Bad {
    std::string_view url, error;
  } bad[] = {
      {"band.example.com", "invalid server URL band.example.com: relative URL without a base"},
      {"https://exa mple.com", "invalid server URL https://exa mple.com: invalid domain character"},
      {"https://h:99999", "invalid server URL https://h:99999: invalid port number"},
      {"mailto:band@example.com", "server URL mailto:band@example.com has no host"},
      {"file:///srv/band", "server URL file:///srv/band has no host"},
  };
  for (const auto& b : bad) {
    auto h = server_host(b.url);
    ASSERT_FALSE(h) << b.url;
    EXPECT_EQ(h.error().to_string(), b.error) << b.url;
  }
}

TEST(SignedForms, MessagesHaveTheirFieldOrder) {
  // The distinct fill bytes matter because nonce and public key are both 32 bytes long: swapping
  // them would leave the size unchanged but not the contents.
  Nonce nonce;
  nonce.fill(0xaa);
  DeviceId id;
  id.fill(0xbb);
  crypto::Ed25519PublicKey pub;
  pub.fill(0xcc);
  // The domain words are spelled out rather than taken from the constants, so a change to a
  // constant fails here.
  EXPECT_EQ(*login_message("h.example", nonce, id), *canonical_bytes({as_bytes("lk-auth/v1"), as_bytes("h.example"), nonce, id}));
  EXPECT_EQ(*pairing_message("h.example", pub), *canonical_bytes({as_bytes("lk-pair/v1"), as_bytes("h.example"), pub}));
  auto rot = rotation_message("h.example", nonce, id, pub);
  ASSERT_TRUE(rot);
  // The tag, then a two-byte length before each of the five fields: domain word 12, host 9, nonce
  // 32, device id 16, key 32; 114 bytes in all.
  EXPECT_EQ(rot->size(), 3u + 2 + 12 + 2 + 9 + 2 + 32 + 2 + 16 + 2 + 32);
  EXPECT_EQ(*rot, *canonical_bytes({as_bytes("lk-rotate/v1"), as_bytes("h.example"), nonce, id, pub}));
}

// Verifies with OpenSSL's own Ed25519, independent of the libsodium code that signed.
bool openssl_verify(const crypto::Ed25519PublicKey& pub, ByteView msg, const crypto::Ed25519Signature& sig) {
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), pub.size());
  if (!key) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 hashes internally, so no digest is named, and OpenSSL takes the message in a single
  // call rather than in updates.
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, sig.data(), sig.size(), msg.data(), msg.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

// The `openssl pkeyutl -verify -rawin` command line over files; -1 when it cannot be run.
int openssl_cli_verify(const crypto::Ed25519PublicKey& pub, ByteView msg, const crypto::Ed25519Signature& sig) {
  fs::path dir = lk::testing::make_temp_dir("cli");
  // SubjectPublicKeyInfo for Ed25519: a fixed 12-byte prefix and the raw key.
  Bytes der = *codec::hex_decode("302a300506032b6570032100");
  der.insert(der.end(), pub.begin(), pub.end());
  // 12 + 32 = 44 bytes give 60 Base64 characters, which fit on one PEM line.
  std::string pem = "-----BEGIN PUBLIC KEY-----\n" + codec::base64_encode(der) + "\n-----END PUBLIC KEY-----\n";
  lk::testing::write_file(dir / "pub.pem", pem);
  lk::testing::write_file(dir / "msg", as_chars(msg));
  lk::testing::write_file(dir / "sig", as_chars(sig));
  pid_t pid = ::fork();
  // The child must leave through _exit if exec fails, or it would carry on running the tests as a
  // second process. Status 127 tells the parent that the command could not be started.
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    // Named strings keep the character pointers in argv valid until execvp has used them.
    std::string pubf = dir / "pub.pem", msgf = dir / "msg", sigf = dir / "sig";
    const char* argv[] = {"openssl", "pkeyutl", "-verify", "-pubin", "-inkey", pubf.c_str(), "-rawin",
                          "-in", msgf.c_str(), "-sigfile", sigf.c_str(), nullptr};
    ::execvp("openssl", const_cast<char* const*>(argv));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal has no exit status and also counts as not run.
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 127) return -1;
  return WEXITSTATUS(status);
}

TEST(SignedForms, SignatureOverCanonicalBytesVerifiesIndependently) {
  fs::path path = lk::testing::make_temp_dir() / "device.key";
  auto loaded = load_or_create_device_key(path);
  ASSERT_TRUE(loaded);
  auto key = load_device_key(path);  // sign with the key as stored on disk
  ASSERT_TRUE(key);

  auto host = server_host("https://Band.Example:8443/");
  // 64 times "a" is read as hex, so the nonce is 32 bytes of 0xaa.
  auto nonce = decode_nonce(std::string(64, 'a'));
  auto id = decode_device_id("0b8f3c1e-2f6a-4c55-9d7e-1a2b3c4d5e6f");
  ASSERT_TRUE(host && nonce && id);
  auto msg = login_message(*host, *nonce, *id);
  ASSERT_TRUE(msg);
  auto sig = key->sign(*msg);

  // The key from the first call verifies what the reloaded key signed, which shows that the file
  // holds the same key pair.
  EXPECT_TRUE(crypto::ed25519_verify(loaded->key.public_key(), *msg, sig));
  EXPECT_TRUE(openssl_verify(loaded->key.public_key(), *msg, sig));
  Bytes altered = *msg;
  // Flips one bit in the last byte, which belongs to the device id, the message's final field.
  altered.back() ^= 1;
  EXPECT_FALSE(openssl_verify(loaded->key.public_key(), altered, sig));

  int cli = openssl_cli_verify(loaded->key.public_key(), *msg, sig);
  // The skip leaves the test here; the library checks above have already run.
  if (cli == -1) GTEST_SKIP() << "openssl command not available";
  EXPECT_EQ(cli, 0);
  EXPECT_NE(openssl_cli_verify(loaded->key.public_key(), altered, sig), 0);
}

}  // namespace
}  // namespace lk::state
