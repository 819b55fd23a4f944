#include "common/url/url.hpp"

#include <gtest/gtest.h>

namespace lk::url {
namespace {

struct Case {
  std::string_view input;
  std::string_view href;  // empty: the parse must fail
  std::string_view error = {};
};

const Case kCases[] = {
    // Scheme and host case, default ports.
    {"HTTPS://Example.COM/Path", "https://example.com/Path"},
    {"https://API.Example.com:443/", "https://api.example.com/"},
    {"http://example.com:80", "http://example.com/"},
    {"http://example.com:0080/x", "http://example.com/x"},
    {"http://example.com:443/", "http://example.com:443/"},
    {"https://example.com:80/", "https://example.com:80/"},
    {"http://example.com:8080/x", "http://example.com:8080/x"},
    {"ws://h:80/", "ws://h/"},
    {"wss://h:443", "wss://h/"},
    {"ftp://h:21/f", "ftp://h/f"},
    {"http://a:/", "http://a/"},
    {"http://a:65535", "http://a:65535/"},
    // IPv6: compressed, lower case, in brackets.
    {"http://[0000:0000:0000:0000:0000:0000:0000:0001]:8080/", "http://[::1]:8080/"},
    {"https://[0:0:0:0:0:0:0:1]:443/x", "https://[::1]/x"},
    {"http://[2001:DB8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/"},
    {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
    {"http://[1:0:2:3:4:5:6:7]/", "http://[1:0:2:3:4:5:6:7]/"},
    {"http://[::]/", "http://[::]/"},
    {"http://[1::]/", "http://[1::]/"},
    {"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/"},
    {"http://[::1.2.3.4]/", "http://[::102:304]/"},
    {"foo://[1:2::3]:80/", "foo://[1:2::3]:80/"},
    // IPv4 in every numeric form.
    {"http://127.1/", "http://127.0.0.1/"},
    {"http://127.0.0.1:8000", "http://127.0.0.1:8000/"},
    {"http://0x7f.1/", "http://127.0.0.1/"},
    {"http://0177.0.0.1/", "http://127.0.0.1/"},
    {"http://2130706433/", "http://127.0.0.1/"},
    {"http://0x7F000001/", "http://127.0.0.1/"},
    {"http://192.168.257/", "http://192.168.1.1/"},
    {"http://1.2.3.4./", "http://1.2.3.4/"},
    {"http://0x/", "http://0.0.0.0/"},
    {"http://1.0x/", "http://1.0.0.0/"},
    {"http://00000000000000000001/", "http://0.0.0.1/"},
    {"http://0xffffffff/", "http://255.255.255.255/"},
    {"http://4294967295/", "http://255.255.255.255/"},
    // Domains: trailing dot kept, percent-decoding, IDNA.
    {"http://example.com./", "http://example.com./"},
    {"http://EX%41MPLE.com", "http://example.com/"},
    {"http://b\xC3\xBC" "cher.de/", "http://xn--bcher-kva.de/"},
    {"http://B\xC3\x9C" "CHER.DE/", "http://xn--bcher-kva.de/"},
    {"http://fa\xC3\x9F.de/", "http://xn--fa-hia.de/"},
    {"http://XN--BCHER-KVA.de/", "http://xn--bcher-kva.de/"},
    {"http://a-.example/", "http://a-.example/"},
    {"http://a..b/", "http://a..b/"},
    {"http://a\xE3\x80\x82" "b\xEF\xBC\x8E" "c/", "http://a.b.c/"},
    {"http://%2e/", "http://./"},
    {"http://1.2.3.example/", "http://1.2.3.example/"},
    // User parts.
    {"https://user:pass@Example.com/", "https://user:pass@example.com/"},
    {"https://user@host", "https://user@host/"},
    {"https://:pass@host", "https://:pass@host/"},
    {"https://user:@host", "https://user@host/"},
    {"https://@host", "https://host/"},
    {"https://a@b@host/", "https://a%40b@host/"},
    {"https://us er:p:w;d@host/", "https://us%20er:p%3Aw%3Bd@host/"},
    // Trimming and removal of tabs and newlines.
    {" \t\x01https://exa\nmple.com/a\tb\r\n \x1f", "https://example.com/ab"},
    // Paths, queries and fragments.
    {"http://h/a b/c\"d<e>f`g{h}i", "http://h/a%20b/c%22d%3Ce%3Ef%60g%7Bh%7Di"},
    {"http://h/%41%zz/", "http://h/%41%zz/"},
    {"http://h/\xC3\xA9", "http://h/%C3%A9"},
    {"http://h/a/./b/../c", "http://h/a/c"},
    {"http://h/a/%2E%2e/b/.%2E/c/%2e", "http://h/c/"},
    {"http://h/..", "http://h/"},
    {"http://h//x", "http://h//x"},
    {"http://h/^|", "http://h/%5E|"},
    {"http://h\\a\\b", "http://h/a/b"},
    {"http:example.com/x", "http://example.com/x"},
    {"http:\\\\\\example.com", "http://example.com/"},
    {"http://h?", "http://h/?"},
    {"http://h#", "http://h/#"},
    {"http://h/x?q=a b'\"<>#frag ment\"`<>", "http://h/x?q=a%20b%27%22%3C%3E#frag%20ment%22%60%3C%3E"},
    {"http://h?a?b#c#d", "http://h/?a?b#c#d"},
    // Other schemes: opaque hosts keep their case, opaque paths stay as they are.
    {"foo://Host:99/Path/../x", "foo://Host:99/x"},
    {"foo://h", "foo://h"},
    {"foo://", "foo://"},
    {"foo:/a/..//b", "foo:/.//b"},
    {"foo://h/x?a'b", "foo://h/x?a'b"},
    {"mailto:Someone@Example.com?subject=a b", "mailto:Someone@Example.com?subject=a%20b"},
    {"file:///C:/x/../../y", "file:///C:/y"},
    {"file://localhost/etc/hosts", "file:///etc/hosts"},
    {"file://C|/x", "file:///C:/x"},
    {"file:x", "file:///x"},
    {"FILE://Server/share", "file://server/share"},
    // Failures.
    {"example.com", "", "relative URL without a base"},
    {"//example.com/", "", "relative URL without a base"},
    {"/path", "", "relative URL without a base"},
    {"", "", "relative URL without a base"},
    {"1http://x", "", "relative URL without a base"},
    {"http://", "", "empty host"},
    {"http://user@/x", "", "empty host"},
    {"http://:80/", "", "empty host"},
    {"foo://user@", "", "empty host"},
    {"http://h:99999/", "", "invalid port number"},
    {"http://h:65536/", "", "invalid port number"},
    {"http://h:8a/", "", "invalid port number"},
    {"http://h:-1/", "", "invalid port number"},
    {"http://ex ample.com/", "", "invalid domain character"},
    {"http://ex%20ample.com/", "", "invalid domain character"},
    {"http://a<b/", "", "invalid domain character"},
    {"http://%/", "", "invalid domain character"},
    {"foo://a b/", "", "invalid domain character"},
    {"http://256.0.0.1/", "", "invalid IPv4 address"},
    {"http://1.2.3.4.5/", "", "invalid IPv4 address"},
    {"http://1.2.3.09/", "", "invalid IPv4 address"},
    {"http://4294967296/", "", "invalid IPv4 address"},
    {"http://0x100000000/", "", "invalid IPv4 address"},
    {"http://1..2/", "", "invalid IPv4 address"},
    {"http://[::1/", "", "invalid IPv6 address"},
    {"http://[::1]x/", "", "invalid IPv6 address"},
    {"http://[1:2:3:4:5:6:7:8:9]/", "", "invalid IPv6 address"},
    {"http://[1::2::3]/", "", "invalid IPv6 address"},
    {"http://[1:2:3:4:5:6:7]/", "", "invalid IPv6 address"},
    {"http://[::1.2.3.256]/", "", "invalid IPv6 address"},
    {"http://[::01.2.3.4]/", "", "invalid IPv6 address"},
    {"http://[g::1]/", "", "invalid IPv6 address"},
    {"http://xn--zz.de/", "", "invalid international domain name"},
    {"http://xn--/", "", "invalid international domain name"},
    {"http://a%25b/", "", "invalid domain character"},
    {"http://\xC3\xBC%00.example/", "", "invalid domain character"},
    {"http://\xC3\xBC%3C.example/", "", "invalid domain character"},
    {"http://%C3/", "", "invalid international domain name"},
    {"http://h/\xFF", "", "invalid UTF-8"},
};

TEST(Url, ParseAndSerialiseTable) {
  for (const auto& c : kCases) {
    auto r = parse_url(c.input);
    if (c.href.empty()) {
      EXPECT_FALSE(r) << c.input << " gave " << (r ? serialize_url(*r) : "");
      if (!r) {
        EXPECT_EQ(r.error().to_string(), c.error) << c.input;
      }
      continue;
    }
    ASSERT_TRUE(r) << c.input << ": " << r.error().to_string();
    EXPECT_EQ(serialize_url(*r), c.href) << c.input;
    // The href is a fixed point of parsing.
    auto again = parse_url(serialize_url(*r));
    ASSERT_TRUE(again) << c.href;
    EXPECT_EQ(*again, *r) << c.href;
  }
}

TEST(Url, FieldsOfAFullUrl) {
  auto r = parse_url("HTTPS://Us%65r:p%40ss@Band.Example:8443/a/b?x=1#top");
  ASSERT_TRUE(r);
  Url want{"https", "Us%65r", "p%40ss", "band.example", 8443, "/a/b", "x=1", "top"};
  EXPECT_EQ(*r, want);

  auto bare = parse_url("https://band.example");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->port, std::nullopt);
  EXPECT_EQ(bare->path, "/");
  EXPECT_EQ(bare->query, std::nullopt);
  EXPECT_EQ(bare->fragment, std::nullopt);

  auto opaque = parse_url("mailto:x@y");
  ASSERT_TRUE(opaque);
  EXPECT_EQ(opaque->host, std::nullopt);
  EXPECT_EQ(opaque->path, "x@y");
}

TEST(Url, PathSetter) {
  struct SetCase {
    std::string_view url, path, href;
  } cases[] = {
      {"https://h/old?q#f", "/api/v1/meta", "https://h/api/v1/meta?q#f"},
      {"https://h/old", "api/../v1 x", "https://h/v1%20x"},
      {"https://h/old", "a?b#c", "https://h/a%3Fb%23c"},
      {"https://h/old", "\\a\\b", "https://h/a/b"},
      {"https://h/old", "", "https://h/"},
      {"foo://h/old", "", "foo://h"},
      {"foo:/old", "", "foo:/"},
      {"mailto:x@y", "/z", "mailto:x@y"},
  };
  for (const auto& c : cases) {
    auto u = parse_url(c.url);
    ASSERT_TRUE(u) << c.url;
    set_url_path(*u, c.path);
    EXPECT_EQ(serialize_url(*u), c.href) << c.url << " + " << c.path;
  }
}

TEST(Url, FormEncoding) {
  EXPECT_EQ(form_urlencode("aZ09*-._"), "aZ09*-._");
  EXPECT_EQ(form_urlencode("a b&c=d+e/f~"), "a+b%26c%3Dd%2Be%2Ff%7E");
  EXPECT_EQ(form_urlencode("\xE2\x80\x94\n"), "%E2%80%94%0A");
  EXPECT_EQ(form_urlencode_pairs({{"src", "runner"}, {"err", "disk full"}}), "src=runner&err=disk+full");

  auto u = parse_url("https://band.example/report");
  ASSERT_TRUE(u);
  append_query_pairs(*u, {});
  EXPECT_EQ(serialize_url(*u), "https://band.example/report");
  append_query_pairs(*u, {{"a", "1 2"}});
  append_query_pairs(*u, {{"b", "?"}});
  EXPECT_EQ(serialize_url(*u), "https://band.example/report?a=1+2&b=%3F");
}

}  // namespace
}  // namespace lk::url
