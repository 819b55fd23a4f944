/*
 * Stores many lines as one string plus a 32-bit end offset for each. A line starts where the
 * previous one ends, so no separator is needed, and appended pieces become a line only once its
 * end is recorded.
 */
#include "runner/pack/key_lines.hpp"

#include <algorithm>
#include <cassert>
#include <limits>
#include <numeric>

namespace lk::upload {

KeyLines::KeyLines(std::initializer_list<std::string_view> lines) {
  std::size_t bytes = 0;
  for (std::string_view l : lines) bytes += l.size();
  reserve(lines.size(), bytes);
  for (std::string_view l : lines) push_back(l);
}

void KeyLines::reserve(std::size_t lines, std::size_t bytes) {
  text_.reserve(bytes);
  ends_.reserve(lines);
}

void KeyLines::push_back(std::string_view line) {
  text_.append(line);
  end_line();
}

void KeyLines::end_line() {
  assert(text_.size() <= std::numeric_limits<std::uint32_t>::max());
  ends_.push_back(static_cast<std::uint32_t>(text_.size()));
}

std::string_view KeyLines::operator[](std::size_t i) const {
  const std::size_t start = i == 0 ? 0 : ends_[i - 1];
  return std::string_view(text_).substr(start, ends_[i] - start);
}

std::vector<std::uint32_t> KeyLines::sorted_order() const {
  std::vector<std::uint32_t> order(size());
  std::iota(order.begin(), order.end(), std::uint32_t{0});
  // Only indexes move; equal lines may come out in either order.
  std::sort(order.begin(), order.end(), [this](std::uint32_t a, std::uint32_t b) { return (*this)[a] < (*this)[b]; });
  return order;
}

// Text alone is not enough: "ab", "c" and "a", "bc" share it, but their ends differ.
bool operator==(const KeyLines& a, const KeyLines& b) { return a.ends_ == b.ends_ && a.text_ == b.text_; }

bool operator==(const KeyLines& a, const std::vector<std::string>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace lk::upload
