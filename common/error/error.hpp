// Error values with a chain of context lines.
//
// Every fallible function returns `Result<T>` (std::expected<T, Error>). An Error holds an
// innermost cause and the context lines that callers added on the way out; `to_string()`
// prints them outermost first, joined with ": ". A system error keeps its errno so callers can
// tell "not found" from the rest; its text reads "<strerror text> (os error N)".
//
// Errors are plain values: copyable, no shared state, safe to move between threads.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace lk {

class Error {
 public:
  explicit Error(std::string cause) : lines_{std::move(cause)} {}

  // The system's error for errno value `code`: "<text> (os error <code>)".
  static Error os(int code);
  static Error from(const std::error_code& ec);

  // Adds one context line outside the current outermost one.
  Error& context(std::string line) & {
    lines_.insert(lines_.begin(), std::move(line));
    return *this;
  }
  Error&& context(std::string line) && { return std::move(context(std::move(line))); }

  // Lines outermost first; the last one is the innermost cause.
  const std::vector<std::string>& chain() const { return lines_; }
  const std::string& cause() const { return lines_.back(); }
  const std::string& outermost() const { return lines_.front(); }
  std::optional<int> os_code() const { return os_code_; }
  bool is_not_found() const { return os_code_ == ENOENT; }

  std::string to_string() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::vector<std::string> lines_;
  std::optional<int> os_code_;
};

template <class T = void>
using Result = std::expected<T, Error>;

// Inside a function returning a Result (or any std::expected with a compatible error): declares
// `var` as the value of `expr`, or returns its error through `fail`.
#define LK_TRY(var, expr)                      \
  auto var##_r = (expr);                       \
  if (!var##_r) return fail(var##_r.error()); \
  auto var = std::move(*var##_r)

inline std::unexpected<Error> fail(std::string cause) { return std::unexpected(Error(std::move(cause))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }
inline std::unexpected<Error> fail_os(int code) { return std::unexpected(Error::os(code)); }

// The context line of a file operation: the action text with the path (shown lossily as
// UTF-8) put where "{}" stands, e.g. path_context("reading {}", p).
std::string path_context(std::string_view action, const std::filesystem::path& path);

// Adds a context line to a failed result; a successful result passes through untouched.
template <class T>
Result<T> with_context(Result<T> r, std::string line) {
  if (!r) r.error().context(std::move(line));
  return r;
}
template <class T>
Result<T> with_path_context(Result<T> r, std::string_view action, const std::filesystem::path& path) {
  if (!r) r.error().context(path_context(action, path));
  return r;
}

}  // namespace lk
