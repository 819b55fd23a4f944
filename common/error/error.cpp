/*
 * Builds errors from system codes and renders an error's chain of lines as one text. It also forms
 * the context line that names a path.
 */
#include "common/error/error.hpp"

#include <cstring>

#include "common/text/utf8.hpp"

namespace lk {

Error Error::os(int code) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  Error e(std::string(text) + " (os error " + std::to_string(code) + ")");
  e.os_code_ = code;
  return e;
}

Error Error::from(const std::error_code& ec) {
  // On POSIX both categories hold errno values, so these go through os and keep their number.
  // Other categories keep the message alone and have no os_code.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) return os(ec.value());
  return Error(ec.message());
}

std::string Error::to_string() const {
  std::string out;
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (i) out += ": ";
    out += lines_[i];
  }
  return out;
}

std::string path_context(std::string_view action, const std::filesystem::path& path) {
  std::string shown = text::path_lossy(path);
  std::string out;
  auto at = action.find("{}");
  // Without a placeholder the action is returned as it is and the path does not appear.
  if (at == std::string_view::npos) return std::string(action);
  out.append(action.substr(0, at));
  out += shown;
  // Skips the two characters of "{}". A later "{}" in the action stays as text.
  out.append(action.substr(at + 2));
  return out;
}

}  // namespace lk
