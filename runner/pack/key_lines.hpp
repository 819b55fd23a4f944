// The key lines of a session, kept in one text with the end of each line noted.
//
// A session may hold millions of short key lines (every route repeats the region lines of its
// playlist). Kept as a string each, a 20-byte line costs about 64 bytes of memory; here it
// costs its own bytes and four more, so the memory of the lines stays close to the bound the
// readers put on their text (`kMaxKeyLineBytes`, which they check before building). Lines are
// kept exactly (a line may hold any byte, "\n" included); they are not sorted here:
// `sorted_order` gives the byte order the session key digests them in.
//
// At most 4 GiB of text in all (the readers refuse anything near it first). A plain value;
// distinct objects may be used from different threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace lk::upload {

class KeyLines {
 public:
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::string_view;

    const_iterator() = default;
    const_iterator(const KeyLines* lines, std::size_t i) : lines_(lines), i_(i) {}
    std::string_view operator*() const { return (*lines_)[i_]; }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++i_;
      return old;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.i_ == b.i_; }

   private:
    const KeyLines* lines_ = nullptr;
    std::size_t i_ = 0;
  };
  using iterator = const_iterator;
  using value_type = std::string_view;

  KeyLines() = default;
  KeyLines(std::initializer_list<std::string_view> lines);

  // Room for `lines` lines of `bytes` bytes in all, so that building never grows the storage
  // past what it holds.
  void reserve(std::size_t lines, std::size_t bytes);

  void push_back(std::string_view line);
  // A line written in pieces: `append` each, then `end_line`.
  void append(std::string_view piece) { text_.append(piece); }
  void end_line();

  std::size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  std::string_view operator[](std::size_t i) const;
  std::string_view back() const { return (*this)[size() - 1]; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }

  // The lines' indexes in ascending byte order of their texts (as std::string compares).
  std::vector<std::uint32_t> sorted_order() const;

  friend bool operator==(const KeyLines& a, const KeyLines& b);
  friend bool operator==(const KeyLines& a, const std::vector<std::string>& b);

 private:
  std::string text_;
  std::vector<std::uint32_t> ends_;
};

}  // namespace lk::upload
