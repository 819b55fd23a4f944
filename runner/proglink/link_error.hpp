// The error of every program-link operation, with its kind word and display text.
//
// | kind          | carried                   | display text (`link_error_text`)          |
// |---------------|---------------------------|-------------------------------------------|
// | key           | text                      | "key file: {text}"                        |
// | no_reply      | -                         | "no answer from the program link"         |
// | protocol      | text                      | "unexpected answer: {text}"               |
// | refused       | error word, detail        | "{error}: {detail}"                       |
// | not_connected | -                         | "not connected"                           |
// | io            | text                      | the text itself                           |
//
// The kind words ("key", "no_reply", "protocol", "refused", "not_connected", "io") are what the
// controller records as trouble kinds. `key` texts carry a path and the system's message only,
// never key material. Plain values; thread-safe.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace lk::proglink {

enum class LinkErrorKind { key, no_reply, protocol, refused, not_connected, io };

struct LinkError {
  LinkErrorKind kind = LinkErrorKind::io;
  std::string text;    // key, protocol, io: the text carried; refused: the extension's error word
  std::string detail;  // refused: the extension's detail text

  static LinkError key(std::string text) { return {LinkErrorKind::key, std::move(text), {}}; }
  static LinkError no_reply() { return {LinkErrorKind::no_reply, {}, {}}; }
  static LinkError protocol(std::string text) { return {LinkErrorKind::protocol, std::move(text), {}}; }
  static LinkError refused(std::string error, std::string detail) {
    return {LinkErrorKind::refused, std::move(error), std::move(detail)};
  }
  static LinkError not_connected() { return {LinkErrorKind::not_connected, {}, {}}; }
  static LinkError io(std::string text) { return {LinkErrorKind::io, std::move(text), {}}; }
  // io with the system's message for errno value `code`: "<text> (os error N)".
  static LinkError os(int code);

  friend bool operator==(const LinkError&, const LinkError&) = default;
};

template <class T = void>
using LinkResult = std::expected<T, LinkError>;

inline std::unexpected<LinkError> link_fail(LinkError e) { return std::unexpected(std::move(e)); }

std::string_view link_error_kind(const LinkError& e);
std::string link_error_text(const LinkError& e);

}  // namespace lk::proglink
