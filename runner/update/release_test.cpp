/*
 * Drives the update download path against a fake release server, from signed checksum list to
 * verified file on disk. A Fixture starts the service, publishes one release and hands out the
 * metadata, addresses and client that the calls under test need. The tests follow the order of a
 * real update: fetch the list and check its signature, check that an address belongs to the
 * server, find the file's digest in the list, then stream the file and compare its hash. Most
 * refusals are compared by exact kind and text, so rewording a message in the tested code breaks
 * these tests. The HTTPS test runs the whole chain once over TLS.
 */
#include "runner/update/release.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "common/crypto/sha256.hpp"
#include "runner/api/async_api.hpp"
#include "testing/async.hpp"
#include "testing/fake_release.hpp"
#include "testing/hermetic.hpp"
#include "testing/test_pki.hpp"

namespace lk::update {
namespace {

namespace fs = std::filesystem;
using lk::testing::FakeRelease;
using lk::testing::FakeService;
using lk::testing::FileFaults;
using Kind = UpdateError::Kind;

// The release's downloads are keyed by operating system and architecture, joined by a slash.
// Publishing and the lookup in the HTTPS test must use the same key, or `at` throws.
const std::string kKey = std::string(api::kOsWord) + "/" + std::string(api::kArchWord);
constexpr std::string_view kBadSignature =
    "The download could not be verified: the release signature does not match the Larkspire release key. "
    "Nothing was changed.";

std::string digest_of(std::string_view s) { return crypto::sha256_hex(as_bytes(s)); }

// Member order matters: `release` and `client` are both built from `svc`, so `svc` must be
// declared first. It is also destroyed last of the three.
struct Fixture {
  FakeService svc;
  FakeRelease release{svc};
  api::ApiClient client;
  fs::path dir = lk::testing::make_temp_dir("dl");

  // Publishes version 0.3.13 with one file named "larkspire". Tests about transfer pass a body of
  // known size instead of the default script, so that limits and cut-offs can be counted in bytes.
  explicit Fixture(std::string program = FakeRelease::program_script("0.3.13"))
      : client(*api::new_api_client(svc.url())) {
    release.publish("0.3.13", {{kKey, "larkspire", std::move(program)}});
  }

  // Asks the server again on each call and returns a copy, so a test can spoil one address in its
  // copy and get a clean one by calling again.
  api::Latest latest() {
    auto meta = api::get_server_meta(client);
    EXPECT_TRUE(meta && *meta && (*meta)->latest_runner);
    return *(*meta)->latest_runner;
  }
  UpdateResult<std::string> sums() {
    return lk::testing::run_async(fetch_signed_sums(client, latest(), FakeRelease::public_key()), 2);
  }
  url::Url file_url(std::string_view name = "larkspire") {
    return *url::parse_url(svc.url() + release.file_path(name));
  }
  // The destination is the caller's choice and no old file is cleared away first, because the
  // download refuses a path that already exists.
  UpdateResult<> download(const fs::path& to, std::string_view digest, DownloadOptions options = {}) {
    return download_to_file_blocking(client, file_url(), to, digest, options);
  }
};

std::string display(const UpdateError& e) { return e.display(); }

TEST(SignedSums, VerifiedListComesBack) {
  Fixture f;
  auto sums = f.sums();
  ASSERT_TRUE(sums) << sums.error().display();
  EXPECT_EQ(*sums, f.release.sums());
}

// S + L: the same signature with an unreduced scalar, which a lax verifier accepts.
std::string unreduced(std::string sig) {
  // Stored lowest byte first, like S in the second half of the signature, so the loop can add from
  // index 0 upwards.
  static constexpr std::uint8_t L[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                         0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                         0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    // The cast to an unsigned byte keeps values from 0x80 up from being sign-extended. With 0x20
    // in the first place, 0x20 + 0xed = 0x10d, so 0x0d is stored and 1 is carried on. A valid S
    // has a top byte of at most 0x10, so the last sum is at most 0x21 and no carry is lost.
    unsigned v = static_cast<std::uint8_t>(sig[32 + i]) + L[i] + carry;
    sig[32 + i] = static_cast<char>(v & 0xff);
    carry = v >> 8;
  }
  return sig;
}

// Every case must end in the same sentence, whether the signature has the wrong length, the wrong
// encoding, or belongs to other bytes or a weak key. The setup runs after the release is published
// and before its metadata is read.
TEST(SignedSums, SignatureRefusals) {
  struct Case {
    const char* name;
    void (*setup)(Fixture&);
    bool small_order_key = false;
  } cases[] = {
      {"63 bytes", [](Fixture& f) { f.release.set_signature(std::string(63, 'x')); }},
      {"65 bytes", [](Fixture& f) { f.release.set_signature(std::string(65, 'x')); }},
      {"base64 text", [](Fixture& f) { f.release.set_signature(std::string(86, 'A') + "=="); }},
      {"changed list byte",
       [](Fixture& f) {
         std::string s = f.release.sums();
         // Picks '1' for a '0' and '0' for anything else, so the byte is sure to change. The
         // result is still plain text, which leaves the signature as the only thing that can fail.
         s[3] = s[3] == '0' ? '1' : '0';
         f.release.set_sums(s, false);
       }},
      {"unreduced S",
       [](Fixture& f) {
         // Sign the list again so only the encoding of S differs from a valid signature.
         f.release.set_sums(f.release.sums());
         auto meta = api::get_server_meta(f.client);
         auto sig = api::download_checked(f.client, (*meta)->latest_runner->sig_url, 4096);
         f.release.set_signature(unreduced(*sig));
       }},
      {"small-order key",
       [](Fixture& f) {
         std::string sig(64, '\0');
         sig[0] = 1;  // R = the identity point, S = 0: valid for the identity key without strict checks
         f.release.set_signature(sig);
       },
       true},
  };
  for (const auto& c : cases) {
    Fixture f;
    c.setup(f);
    crypto::Ed25519PublicKey key = FakeRelease::public_key();
    // The key becomes the same 32 bytes as R in the signature, the identity point. With S = 0 both
    // sides of the verification equation are then the identity whatever the message is, so plain
    // arithmetic would accept any list.
    if (c.small_order_key) {
      key.fill(0);
      key[0] = 1;
    }
    auto r = lk::testing::run_async(fetch_signed_sums(f.client, f.latest(), key), 2);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(display(r.error()), kBadSignature) << c.name;
  }
}

TEST(SignedSums, ListLimitsAndText) {
  {
    Fixture f;
    // The content need not look like a checksum list: fetching checks size, signature and text,
    // and leaves the parsing to a later step. 65,536 bytes is the last size accepted; the next
    // block goes one byte over.
    f.release.set_sums(std::string(65'536, 'a'));
    auto r = f.sums();
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->size(), 65'536u);
  }
  {
    Fixture f;
    f.release.set_sums(std::string(65'537, 'a'));
    auto r = f.sums();
    ASSERT_FALSE(r);
    EXPECT_EQ(display(r.error()),
              "The update could not be fetched: unexpected server response: download is larger than 65536 bytes");
  }
  {
    Fixture f;
    // The bytes 0xff and 0xfe never occur in UTF-8. The extended list is signed as a whole, so the
    // refusal comes from the text check and not from the signature.
    f.release.set_sums(f.release.sums() + "\xff\xfe\n");
    auto r = f.sums();
    ASSERT_FALSE(r);
    EXPECT_EQ(display(r.error()),
              "The download could not be verified: the checksum list is not text. Nothing was changed.");
  }
  {
    Fixture f;
    auto latest = f.latest();
    // A bare path is refused, not resolved against the server's address.
    latest.sums_url = "/releases/0.3.13/SHA256SUMS";
    auto r = lk::testing::run_async(fetch_signed_sums(f.client, latest, FakeRelease::public_key()), 2);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (UpdateError{Kind::NotVerified, "the checksum address is not valid"}));
    // Starts from fresh metadata so that the checksum address is good again and only the signature
    // address is at fault. The port below is the right one; the host alone makes it another
    // server.
    latest = f.latest();
    latest.sig_url = "http://127.0.0.2:" + std::to_string(f.svc.port()) + "/x.sig";
    r = lk::testing::run_async(fetch_signed_sums(f.client, latest, FakeRelease::public_key()), 2);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (UpdateError{Kind::NotVerified, "the signature address is on another server"}));
  }
}

TEST(ResolveDownloadUrl, SameServerOnly) {
  const url::Url https = *url::parse_url("https://updates.example.com/api");
  const url::Url http = *url::parse_url("http://127.0.0.1:8080/");
  struct Case {
    const url::Url* server;
    const char* text;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {&https, "https://updates.example.com:443/r/larkspire", nullptr},
      {&https, "https://UPDATES.example.com/r/larkspire", nullptr},
      {&https, "http://updates.example.com/r/larkspire", "the download address is on another server"},
      {&https, "https://updates.example.com:8443/r/larkspire", "the download address is on another server"},
      {&https, "https://other.example.com/r/larkspire", "the download address is on another server"},
      {&https, "/r/larkspire", "the download address is not valid"},
      {&http, "http://127.0.0.1:8080/x", nullptr},
      {&http, "http://127.0.0.1/x", "the download address is on another server"},
  };
  for (const auto& c : cases) {
    // The last argument is the word put into the message, as in "the download address is not
    // valid". The signed-list test sees "checksum" and "signature" in the same place.
    auto r = resolve_download_url(*c.server, c.text, "download");
    if (!c.error) {
      EXPECT_TRUE(r) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), (UpdateError{Kind::NotVerified, c.error})) << c.text;
    }
  }
}

// Pins how forgiving the parser is. Spaces, a tab, leading stars and a carriage return are
// tolerated, but a space after the name makes it a different name. A line whose digest has 63
// digits or a "g" is skipped and the search goes on, so the later `b` entry is found. Of two good
// entries the first wins, and upper-case digits come back in lower case.
TEST(ChecksumList, FindsTheNamedDigest) {
  const std::string a(64, 'a'), b(64, 'b'), upper(64, 'C');
  struct Case {
    std::string list;
    std::optional<std::string> want;
  } cases[] = {
      {a + "  larkspire\r\n", a},
      {a + " *larkspire\n", a},
      {a + " **larkspire", a},
      {"x\n" + a + "\tlarkspire\n", a},
      {a + "  larkspire \n", std::nullopt},
      {a + "  larkspire-runner\n", std::nullopt},
      {upper + "  larkspire\n", std::string(64, 'c')},
      {a.substr(1) + "  larkspire\n" + b + "  larkspire\n", b},
      {std::string(63, 'a') + "g  larkspire\n" + b + "  larkspire\n", b},
      {a + "  larkspire\n" + b + "  larkspire\n", a},
      {"larkspire\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_checksum_list(c.list, "larkspire"), c.want) << c.list;
}

// The signed list decides. A digest stated by the server may be absent (empty) or must agree with
// the list, ignoring case. The file name is the last part of the address exactly as written:
// "lark%73pire" would decode to "larkspire", but it is looked up undecoded and not found.
TEST(VerifyDownload, NameListAndStatedDigest) {
  const url::Url server = *url::parse_url("https://u.example.com");
  const std::string d(64, 'e');
  const std::string list = d + "  larkspire\n";
  struct Case {
    api::Download download;
    const char* error;
  } cases[] = {
      {{"https://u.example.com/r/larkspire", ""}, nullptr},
      {{"https://u.example.com/r/larkspire", std::string(64, 'E')}, nullptr},
      {{"https://u.example.com/r/larkspire", std::string(64, 'f')},
       "the server's release list disagrees with the signed checksums"},
      {{"https://u.example.com/r/", ""}, "the download address has no file name"},
      {{"https://u.example.com/r/other", ""}, "other is not in the signed checksum list"},
      {{"https://u.example.com/r/lark%73pire", ""}, "lark%73pire is not in the signed checksum list"},
  };
  for (const auto& c : cases) {
    auto r = verify_download(server, c.download, list);
    if (!c.error) {
      ASSERT_TRUE(r) << c.download.url;
      // The digest is the lower-case one from the list, even in the case where the server stated
      // it in capitals.
      EXPECT_EQ(r->sha256, d);
      EXPECT_EQ(url::serialize_url(r->url), c.download.url);
    } else {
      ASSERT_FALSE(r) << c.download.url;
      EXPECT_EQ(r.error(), (UpdateError{Kind::NotVerified, c.error})) << c.download.url;
    }
  }
}

TEST(DownloadToFile, WritesTheVerifiedFile) {
  const std::string body(200'000, 'z');
  Fixture f(body);
  const fs::path to = f.dir / ".larkspire.new";
  // The lambda is kept in a named variable because its coroutine reaches the captured references
  // through the lambda object, which must therefore live until the coroutine has finished.
  auto work = [&]() -> asio::awaitable<UpdateResult<>> {
    co_return co_await download_to_file(f.client, f.file_url(), to, digest_of(body), DownloadOptions{});
  };
  auto r = lk::testing::run_async(work(), 2);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(lk::testing::read_file(to), body);
  // Only the owner may read and write, and nobody may execute: making the file runnable is left to
  // a later step.
  EXPECT_EQ(fs::status(to).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// Transport trouble and size limits count as NotFetched; a complete body with the wrong hash
// counts as NotVerified. The two oversize cases send the same 5,000 bytes against a limit of
// 4,999, once with the length declared up front and once chunked, where the excess shows only
// while reading.
TEST(DownloadToFile, Refusals) {
  const std::string body(5'000, 'q');
  struct Case {
    const char* name;
    FileFaults faults;
    std::string digest;
    std::uint64_t max = kMaxReleaseFileBytes;
    Kind kind;
    std::string text;
  } cases[] = {
      {"status", {.status = 500}, digest_of(body), kMaxReleaseFileBytes, Kind::NotFetched, ""},
      {"cut short", {.cut_after = 2'000, .piece = 1'000}, digest_of(body), kMaxReleaseFileBytes, Kind::NotFetched, ""},
      {"changed byte", {.change_byte = true}, digest_of(body), kMaxReleaseFileBytes, Kind::NotVerified,
       "the downloaded file does not match the signed checksum"},
      {"declared oversize", {}, digest_of(body), 4'999, Kind::NotFetched,
       "unexpected server response: download is larger than 4999 bytes"},
      {"streamed oversize", {.chunked = true, .piece = 1'000}, digest_of(body), 4'999, Kind::NotFetched,
       "unexpected server response: download is larger than 4999 bytes"},
  };
  for (const auto& c : cases) {
    Fixture f(body);
    f.release.set_faults("larkspire", c.faults);
    const fs::path to = f.dir / "new";
    auto r = f.download(to, c.digest, {.max_bytes = c.max});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name << ": " << r.error().display();
    // An empty `text` means that only the kind of error is checked for that case.
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().text, c.text) << c.name;
    }
    EXPECT_TRUE(fs::exists(to)) << c.name;  // left for the caller to remove
    // A declared length over the limit is refused before any of the body is written, so the file
    // exists but is empty.
    if (std::string_view(c.name) == "declared oversize") {
      EXPECT_EQ(fs::file_size(to), 0u);
    }
  }
}

// A body of exactly the limit passes in both framings. Pieces of 700 bytes leave a last one of 100
// (7 x 700 + 100 = 5,000), so the total reaches the limit in the middle of a piece size.
TEST(DownloadToFile, LimitIsInclusive) {
  const std::string body(5'000, 'q');
  for (bool chunked : {false, true}) {
    Fixture f(body);
    f.release.set_faults("larkspire", {.chunked = chunked, .piece = 700});
    auto r = f.download(f.dir / "new", digest_of(body), {.max_bytes = 5'000});
    EXPECT_TRUE(r) << r.error().display();
  }
}

// The digest passed is the correct one for zero bytes, yet the download is refused: an empty body
// is treated as a mismatch in its own right.
TEST(DownloadToFile, EmptyFileNeverMatches) {
  Fixture f("");
  auto r = f.download(f.dir / "new", digest_of(""));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (UpdateError{Kind::NotVerified, "the downloaded file does not match the signed checksum"}));
}

TEST(DownloadToFile, ExistingFileIsNeverOverwritten) {
  Fixture f;
  const fs::path to = f.dir / "new";
  lk::testing::write_file(to, "keep me");
  auto r = f.download(to, digest_of(FakeRelease::program_script("0.3.13")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (UpdateError{Kind::NotInstalled, "cannot write " + to.string() + ": File exists (os error 17)"}));
  EXPECT_EQ(lk::testing::read_file(to), "keep me");
  // A link in the way is not followed either.
  const fs::path link = f.dir / "link";
  // The link dangles, so a check that follows links would report the path as free, and opening it
  // for creation would make "elsewhere". The last assertion shows that this did not happen.
  fs::create_symlink(f.dir / "elsewhere", link);
  EXPECT_FALSE(f.download(link, digest_of(FakeRelease::program_script("0.3.13"))));
  EXPECT_FALSE(fs::exists(f.dir / "elsewhere"));
}

// Four pieces with 150 ms delays take longer than the 300 ms allowed, while each single pause
// stays below it. The limit therefore covers the whole request, not the silence between pieces.
TEST(DownloadToFile, SlowBodyHitsTheRequestLimit) {
  const std::string body(4'000, 's');
  Fixture f(body);
  f.release.set_faults("larkspire", {.piece_delay = std::chrono::milliseconds(150), .piece = 1'000});
  auto r = f.download(f.dir / "new", digest_of(body), {.timeout = std::chrono::milliseconds(300)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::NotFetched) << r.error().display();
}

TEST(DownloadToFile, WriteFailureIsAFetchFailure) {
  const std::string body(5'000, 'w');
  Fixture f(body);
  const fs::path to = f.dir / "new";
  const std::string url = f.svc.url() + f.release.file_path("larkspire");
  // The file size limit applies to a whole process and cannot be raised again without privilege,
  // so it is set in a child. The service goes on answering from the parent.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // Past this limit a write normally raises SIGXFSZ, which ends the process. With the signal
    // ignored, the write fails with EFBIG instead, and that is the error expected below.
    rlimit lim{1'000, 1'000};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    // Only the forking thread exists in the child, so it builds a client of its own from the
    // server part of the address and leaves the fixture's alone. It leaves through _exit, which
    // skips the parent's test teardown and destructors; 2 means no client, 1 a wrong result.
    auto client = api::new_api_client(url.substr(0, url.find("/releases")));
    if (!client) ::_exit(2);
    auto r = download_to_file_blocking(*client, *url::parse_url(url), to, digest_of(body), {});
    const bool ok = !r && r.error().display() ==
                              "The update could not be fetched: unexpected server response: writing the download: "
                              "File too large (os error 27)";
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The write is cut at the limit, so the first 1,000 bytes stay on disk after the failure.
  EXPECT_EQ(fs::file_size(to), 1'000u);
}

TEST(DownloadToFile, OverHttps) {
  const fs::path pki_dir = lk::testing::make_temp_dir("pki");
  // The certificate is issued for the IP address, since the client connects by address and not by
  // host name. The test authority is passed to the client below so that the chain can be verified.
  auto pki = lk::testing::make_test_pki(pki_dir, "IP:127.0.0.1");
  FakeService svc(lk::testing::TlsFiles{pki.server_cert, pki.server_key});
  FakeRelease release(svc);
  const std::string body = FakeRelease::program_script("0.3.13");
  release.publish("0.3.13", {{kKey, "larkspire", body}});
  auto client = api::new_api_client(svc.url(), api::ClientOptions{pki.ca_cert.string()});
  ASSERT_TRUE(client) << client.error().to_string();
  auto meta = api::get_server_meta(*client);
  ASSERT_TRUE(meta && *meta) << (meta ? "none" : api::fmt_api_error(meta.error()));
  auto sums = lk::testing::run_async(fetch_signed_sums(*client, *(*meta)->latest_runner, FakeRelease::public_key()), 2);
  ASSERT_TRUE(sums) << sums.error().display();
  // The address is checked against the client's own base, so the https scheme and the service's
  // port take part in the comparison.
  auto verified = verify_download(client->base, (*meta)->latest_runner->downloads.at(kKey), *sums);
  ASSERT_TRUE(verified) << verified.error().display();
  const fs::path to = lk::testing::make_temp_dir("dl") / "new";
  auto r = download_to_file_blocking(*client, verified->url, to, verified->sha256, {});
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(lk::testing::read_file(to), body);
}

}  // namespace
}  // namespace lk::update
