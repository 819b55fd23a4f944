// Cutting the runner's byte stream into lines.
//
// Bytes are fed as they are read; a line ends at "\n". Of a complete line one trailing "\r" is
// removed; a line that is then empty, or that is not valid UTF-8, is skipped. Bytes after the
// last newline wait for the next feed, so a line may span any number of reads. A line may hold
// at most `max_line` bytes before its newline (a trailing "\r" included): the next byte without
// a newline makes `feed` report "too long", and the lines already found in the same feed are
// discarded with it (the caller then drops the connection). The partial line is kept between
// feeds in one growing buffer, never larger than the limit plus one byte.
//
// Not thread-safe: one connection's reader uses it.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace lk::gui {

// The longest line the window reads from the runner, newline not counted. The runner writes
// lines of any length and its snapshot alone can pass 1.8 MB (200 older sessions with long
// paths, twenty recipes, ...; almost 10 MB when every character needs escaping): a smaller
// limit would drop every connection at its first snapshot and the window would never show the
// runner's state. 16 MiB bounds the bytes a misbehaving peer can make the window hold; the
// strict JSON reader's budget of values (common/json) bounds the tree a line becomes, so a line
// of 16 MiB costs the window tens of megabytes at most, not a gigabyte.
inline constexpr std::size_t kMaxLineBytes = std::size_t{16} << 20;

class LineSplitter {
 public:
  explicit LineSplitter(std::size_t max_line = kMaxLineBytes) : max_line_(max_line) {}

  // The complete lines in these bytes, in order; none when a line is too long.
  std::optional<std::vector<std::string>> feed(std::span<const char> bytes);

 private:
  std::size_t max_line_;
  std::string partial_;
};

}  // namespace lk::gui
