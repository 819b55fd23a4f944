/*
 * Walks markup from one "<" to the next and hands each element tag to a callback, giving up at the
 * first construct it cannot read. The reader's methods take an offset and work out where a
 * construct ends, while the walk keeps a stack of open element names to supply parents and check
 * nesting. Names are views into the caller's text, so they must not outlive it. A separate
 * function decodes attribute values, which the walk leaves as written.
 */
#include "runner/setup/xml_attr.hpp"

#include <algorithm>

namespace lk::setup {
namespace {

// The search resumes after each hit in the source text, so inserted text is not searched again
// within one call. `from` must not be empty, or `at` would stop moving forward.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (;;) {
    const std::size_t hit = text.find(from, at);
    if (hit == std::string::npos) break;
    out.append(text, at, hit - at);
    out.append(to);
    at = hit + from.size();
  }
  out.append(text, at, std::string::npos);
  return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Any byte that cannot end a name: names are compared as bytes, never checked further.
bool is_name_byte(char c) {
  return !is_space(c) && c != '/' && c != '>' && c != '<' && c != '=' && c != '"' && c != '\'' && c != '?' &&
         c != '!';
}

constexpr auto npos = std::string_view::npos;

// Reads tags one at a time; every method gives npos when the markup cannot be read.
class TagReader {
 public:
  explicit TagReader(std::string_view text) : text_(text) {}

  // Moves `at` past the name it returns. An empty result means no name starts there, which the
  // callers treat as an error.
  std::string_view name_at(std::size_t& at) const {
    const std::size_t from = at;
    while (at < text_.size() && is_name_byte(text_[at])) ++at;
    return text_.substr(from, at - from);
  }

  std::size_t skip_space(std::size_t at) const {
    while (at < text_.size() && is_space(text_[at])) ++at;
    return at;
  }

  // One past the end of `close`, searched from `at`.
  std::size_t past(std::size_t at, std::string_view close) const {
    const std::size_t hit = text_.find(close, at);
    // Callers start the search after the opening mark, so its own characters cannot serve as the
    // close: "<!-->" does not count as a finished comment.
    return hit == npos ? npos : hit + close.size();
  }

  // A document type declaration from its "<!DOCTYPE": quoted literals, and in the internal
  // subset comments and instructions, may hold ">" without ending it.
  std::size_t past_doctype(std::size_t at) const {
    int depth = 0;
    // The 9 is the length of "<!DOCTYPE". `depth` counts open "[", so in `<!DOCTYPE a [<!ELEMENT b
    // ANY>]>` the first ">" is passed at depth 1 and the last one ends the declaration at depth 0.
    for (std::size_t i = at + 9; i < text_.size();) {
      const char c = text_[i];
      if (c == '"' || c == '\'') {
        const std::size_t close = text_.find(c, i + 1);
        if (close == npos) return npos;
        i = close + 1;
      } else if (depth > 0 && text_.substr(i).starts_with("<!--")) {
        // A comment is jumped over whole, so an apostrophe in its text is not taken for the start
        // of a quoted literal.
        i = past(i + 4, "-->");
        if (i == npos) return npos;
      } else if (depth > 0 && text_.substr(i).starts_with("<?")) {
        i = past(i + 2, "?>");
        if (i == npos) return npos;
      } else if (c == '[') {
        ++depth, ++i;
      } else if (c == ']') {
        if (--depth < 0) return npos;
        ++i;
      } else if (c == '>' && depth == 0) {
        return i + 1;
      } else {
        ++i;
      }
    }
    return npos;
  }

  // A start or empty-element tag from its "<"; fills `tag` (name, attributes, kind, end).
  bool start_tag(std::size_t at, XmlTag& tag) const {
    std::size_t i = at + 1;
    tag.name = name_at(i);
    if (tag.name.empty()) return false;
    for (;;) {
      // Remembers where the last name or value ended, to tell later whether white space followed.
      // Both tag endings are tried before that check because they need none: `<a/>` is read, but
      // `<a b="1"c="2">` is refused.
      const std::size_t before = i;
      i = skip_space(i);
      if (i >= text_.size()) return false;
      if (text_[i] == '>') {
        tag.kind = XmlTag::Kind::Start;
        tag.end = i + 1;
        return true;
      }
      if (text_.substr(i).starts_with("/>")) {
        tag.kind = XmlTag::Kind::Empty;
        tag.end = i + 2;
        return true;
      }
      if (i == before) return false;  // attributes are set apart by white space
      XmlAttribute attr;
      attr.name = name_at(i);
      if (attr.name.empty()) return false;
      i = skip_space(i);
      if (i >= text_.size() || text_[i] != '=') return false;
      i = skip_space(i + 1);
      if (i >= text_.size() || (text_[i] != '"' && text_[i] != '\'')) return false;
      attr.quote = text_[i];
      attr.value_start = i + 1;
      // Only the same quote character closes the value, so the other kind may stand inside it.
      attr.value_end = text_.find(attr.quote, attr.value_start);
      if (attr.value_end == npos) return false;
      if (text_.substr(attr.value_start, attr.value_end - attr.value_start).find('<') != npos) return false;
      // Names are compared as written, including prefix and letter case.
      const bool repeated = std::ranges::any_of(tag.attributes, [&](const XmlAttribute& a) { return a.name == attr.name; });
      if (repeated) return false;
      tag.attributes.push_back(attr);
      i = attr.value_end + 1;
    }
  }

  // An end tag from its "<"; fills the name and end.
  bool end_tag(std::size_t at, XmlTag& tag) const {
    std::size_t i = at + 2;
    tag.kind = XmlTag::Kind::End;
    tag.name = name_at(i);
    i = skip_space(i);
    // White space may follow the name but not precede it: `</a >` is read, `</ a>` is not.
    if (tag.name.empty() || i >= text_.size() || text_[i] != '>') return false;
    tag.end = i + 1;
    return true;
  }

 private:
  std::string_view text_;
};

}  // namespace

std::expected<void, std::size_t> for_each_xml_tag(std::string_view text,
                                                  const std::function<void(const XmlTag&)>& visit) {
  const TagReader reader(text);
  // Names of the elements still open, outermost first. For `<a><b/></a>` the visits are a with no
  // parent, b with parent a, then the end of a with no parent.
  std::vector<std::string_view> open;
  std::size_t at = 0;
  for (;;) {
    const std::size_t lt = text.find('<', at);
    if (lt == npos) break;
    const std::string_view rest = text.substr(lt);
    // Stays npos unless a branch below reads its construct to the end, so every refusal leads to
    // the same error return at this "<".
    std::size_t next = npos;
    if (rest.starts_with("<!--")) {
      next = reader.past(lt + 4, "-->");
    } else if (rest.starts_with("<![CDATA[")) {
      // Character data is accepted only inside an element, and the document type declaration
      // further down only outside one.
      if (!open.empty()) next = reader.past(lt + 9, "]]>");
    } else if (rest.starts_with("<?")) {
      next = reader.past(lt + 2, "?>");
    } else if (rest.starts_with("<!DOCTYPE")) {
      if (open.empty()) next = reader.past_doctype(lt);
    } else if (!rest.starts_with("<!")) {
      XmlTag tag;
      tag.start = lt;
      tag.parent = open.empty() ? std::string_view() : open.back();
      if (rest.starts_with("</")) {
        if (reader.end_tag(lt, tag) && !open.empty() && open.back() == tag.name) {
          open.pop_back();
          // The parent was taken while the closing element was still on the stack, so it is read
          // again after the pop.
          tag.parent = open.empty() ? std::string_view() : open.back();
          next = tag.end;
        }
      } else if (reader.start_tag(lt, tag)) {
        next = tag.end;
        if (tag.kind == XmlTag::Kind::Start) open.push_back(tag.name);
      }
      // The callback runs during the walk, so tags before a bad construct have already been
      // visited when the error is returned.
      if (next != npos) visit(tag);
    }
    if (next == npos) return std::unexpected(lt);
    at = next;
  }
  // Elements left open have no single bad spot, so the text's length is given as the offset.
  if (!open.empty()) return std::unexpected(text.size());
  return {};
}

std::string xml_unescape_attr(std::string_view value) {
  std::string text(value);
  text = replace_all(std::move(text), "&quot;", "\"");
  text = replace_all(std::move(text), "&apos;", "'");
  text = replace_all(std::move(text), "&lt;", "<");
  text = replace_all(std::move(text), "&gt;", ">");
  // Decoding the ampersand last keeps its result from forming a new reference: "&amp;quot;" ends
  // as "&quot;", not as a quotation mark.
  return replace_all(std::move(text), "&amp;", "&");
}

}  // namespace lk::setup
