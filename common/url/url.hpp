// Absolute URLs by the WHATWG URL Standard's rules: the one URL parser of every address rule.
//
// `parse_url` reads an absolute URL (no base: a text without a scheme is an error) into a plain
// `Url` whose fields hold their serialised forms, and `serialize_url` gives its href. The
// parser does what the standard's basic URL parser does without a base URL or state override:
// - leading and trailing C0 controls and spaces are trimmed, tabs and newlines removed;
// - the scheme is lower-cased; the special schemes (http, https, ws, wss, ftp, file) get the
//   special rules ("\" as a path separator, any number of slashes before the host, a host
//   that must not be empty, the special-query percent-encode set);
// - user name and password are percent-encoded with the userinfo set;
// - a special host is percent-decoded, lower-cased and mapped through IDNA (UTS #46,
//   non-transitional, through libidn2) to ASCII, then checked for forbidden code points; a host
//   that ends in a number is an IPv4 address in any numeric form (127.1, 0x7f.1, 2130706433)
//   and is written dotted-decimal; "[...]" is an IPv6 address, written compressed in brackets;
//   the host of another scheme is an opaque host, percent-encoded and never lower-cased;
// - a port equal to the scheme's default port is dropped;
// - the path's "." and ".." segments are resolved and the path percent-encoded with the path
//   set; query and fragment are kept, percent-encoded with their sets.
// Input must be well-formed UTF-8.
//
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error/error.hpp"

namespace lk::url {

struct Url {
  std::string scheme;                   // lower case, without ":"
  std::string username;                 // percent-encoded, may be empty
  std::string password;                 // percent-encoded, may be empty
  std::optional<std::string> host;      // serialised host ("example.com", "127.0.0.1", "[::1]"); may be ""
  std::optional<std::uint16_t> port;    // absent when not given or the scheme's default
  std::string path;                     // serialised path ("/a/b"); an opaque path has no leading "/"
  std::optional<std::string> query;     // without the "?"
  std::optional<std::string> fragment;  // without the "#"
  friend bool operator==(const Url&, const Url&) = default;
};

// Fails with a short phrase: "relative URL without a base", "empty host", "invalid port
// number", "invalid IPv4 address", "invalid IPv6 address", "invalid international domain
// name", "invalid domain character", "invalid UTF-8".
Result<Url> parse_url(std::string_view input);

// The href: scheme ":" ["//" [userinfo "@"] host [":" port]] path ["?" query] ["#" fragment].
std::string serialize_url(const Url& url);

// Replaces the path the way the standard's pathname setter does (tabs and newlines removed,
// segments resolved and percent-encoded); a URL with an opaque path is left unchanged.
void set_url_path(Url& url, std::string_view path);

// The application/x-www-form-urlencoded form of name/value pairs, as the standard's
// URLSearchParams writes it: ASCII letters, digits and "*-._" stay, a space becomes "+", every
// other byte is "%" and two upper-case hex digits; pairs are "name=value" joined by "&".
std::string form_urlencode(std::string_view text);
std::string form_urlencode_pairs(const std::vector<std::pair<std::string, std::string>>& pairs);

// Appends the pairs to the URL's query the way URLSearchParams.append does (an existing query
// is kept ahead of them); no pairs leave the URL unchanged.
void append_query_pairs(Url& url, const std::vector<std::pair<std::string, std::string>>& pairs);

bool is_special_scheme(std::string_view scheme);
// 80 for http and ws, 443 for https and wss, 21 for ftp; absent for every other scheme.
std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace lk::url
