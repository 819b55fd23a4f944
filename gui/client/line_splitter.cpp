/*
 * Gathers each line in `partial_`, even one that arrives whole, so the length limit and the
 * clean-up work the same however the reads fall.
 */
#include "gui/client/line_splitter.hpp"

#include <algorithm>
#include <cstring>

#include "common/text/utf8.hpp"

namespace lk::gui {

std::optional<std::vector<std::string>> LineSplitter::feed(std::span<const char> bytes) {
  std::vector<std::string> lines;
  const char* p = bytes.data();
  const char* end = p + bytes.size();
  while (p < end) {
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    const char* stop = nl ? nl : end;
    const auto n = static_cast<std::size_t>(stop - p);
    // Checked before appending: with a limit of 10 and 8 bytes held, 2 more fit and 3 fail,
    // newline or not.
    if (partial_.size() + n > max_line_) {
      partial_.clear();
      return std::nullopt;
    }
    partial_.append(p, n);
    if (!nl) break;
    std::string line = std::move(partial_);
    partial_.clear();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && text::is_valid_utf8(line)) lines.push_back(std::move(line));
    p = nl + 1;
  }
  return lines;
}

}  // namespace lk::gui
