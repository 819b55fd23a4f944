// XML read as text, for edits that must keep every other byte of a file as it was.
//
// `for_each_xml_tag` walks a document's element tags in order and hands each to `visit` with
// its name, its parent element's name, its bounds and its attributes (each with the offsets of
// its value between the quotes, and the quote used). Comments, CDATA sections, processing
// instructions (the XML declaration among them) and a document type declaration (its internal
// subset too) are passed over, so markup written inside them is never taken for an element.
// Attributes may come in any order, quoted with ' or ", with white space around "=". It gives
// the offset of the first construct it cannot read when the markup is not well-formed as far
// as tags go: an unterminated comment, section, instruction or tag, a tag that is not
// `<name attr="value" ...>`, a repeated attribute, "<" inside a value or in text, an end tag
// that does not close the open element, a section outside the root element, or elements left
// open at the end. Entity and character references are not checked.
//
// `xml_unescape_attr` decodes an attribute value the way the option's own reader does:
// "&quot;", "&apos;", "&lt;", "&gt;", and "&amp;" last, so "&amp;lt;" becomes "&lt;" and not
// "<". Other text, numeric references included, is kept as it stands.
//
// Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace lk::setup {

struct XmlAttribute {
  std::string_view name;
  std::size_t value_start = 0;  // the first byte after the opening quote
  std::size_t value_end = 0;    // the closing quote
  char quote = '"';
};

struct XmlTag {
  enum class Kind { Start, Empty, End };
  Kind kind = Kind::Start;
  std::string_view name;
  std::string_view parent;  // the enclosing element's name; empty at the top level
  std::size_t start = 0;    // the "<"
  std::size_t end = 0;      // one past the ">"
  std::vector<XmlAttribute> attributes;
};

// Success, or the offset of the first construct that cannot be read.
std::expected<void, std::size_t> for_each_xml_tag(std::string_view text,
                                                  const std::function<void(const XmlTag&)>& visit);

std::string xml_unescape_attr(std::string_view value);

}  // namespace lk::setup
