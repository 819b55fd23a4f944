/*
 * Turns an error into its kind word and its display text, and builds `io` errors from errno
 * values. Both switches list every kind and have no default, so a compiler that warns about
 * unhandled enumerators can point at them when a kind is added.
 */
#include "runner/proglink/link_error.hpp"

#include "common/error/error.hpp"

namespace lk::proglink {

LinkError LinkError::os(int code) { return io(Error::os(code).to_string()); }

std::string_view link_error_kind(const LinkError& e) {
  switch (e.kind) {
    case LinkErrorKind::key: return "key";
    case LinkErrorKind::no_reply: return "no_reply";
    case LinkErrorKind::protocol: return "protocol";
    case LinkErrorKind::refused: return "refused";
    case LinkErrorKind::not_connected: return "not_connected";
    case LinkErrorKind::io: return "io";
  }
  // Reached only if `kind` holds a value outside the enumeration.
  return "io";
}

std::string link_error_text(const LinkError& e) {
  switch (e.kind) {
    case LinkErrorKind::key: return "key file: " + e.text;
    case LinkErrorKind::no_reply: return "no answer from the program link";
    case LinkErrorKind::protocol: return "unexpected answer: " + e.text;
    case LinkErrorKind::refused: return e.text + ": " + e.detail;
    case LinkErrorKind::not_connected: return "not connected";
    case LinkErrorKind::io: return e.text;
  }
  return e.text;
}

}  // namespace lk::proglink
