/*
 * Parses JSON text into a Value tree, reads typed fields out of it and writes JSON text. The
 * parser's events go to a builder, which assembles the tree within limits on depth and number of
 * values. A Record then matches an object or array against a list of field names and keeps
 * pointers to the values, so the parsed tree must outlive it. Its typed getters share the as_
 * functions, which name the field in their errors. The writer is separate and walks an nlohmann
 * value, not a Value tree.
 */
#include "common/json/json.hpp"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "common/text/utf8.hpp"

namespace lk::json {
namespace {

// Builds the value tree from nlohmann's SAX events.
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  // The budget covers scalars and containers alike; keys are not counted.
  explicit TreeBuilder(std::size_t max_values) : left_(max_values) {}

  // Set once the outermost value is complete, so it is of use just after a successful parse.
  Value root;
  std::string error;

  // The budget is checked first in each value handler. Returning false from a handler makes the
  // parser stop.
  bool null() override { return counted() && put(Value{}); }
  bool boolean(bool b) override {
    if (!counted()) return false;
    Value v;
    v.kind = Value::Kind::Bool;
    v.boolean = b;
    return put(std::move(v));
  }
  // The lexer hands over a signed integer only for a number written with a minus sign, so
  // "-0" (whose value is 0) stays negative and no unsigned field takes it.
  bool number_integer(number_integer_t n) override {
    if (!counted()) return false;
    Value v;
    v.kind = Value::Kind::Negative;
    v.negative_number = n;
    return put(std::move(v));
  }
  bool number_unsigned(number_unsigned_t n) override {
    if (!counted()) return false;
    Value v;
    v.kind = Value::Kind::Unsigned;
    v.unsigned_number = n;
    return put(std::move(v));
  }
  // The number's source text is dropped and the double alone is kept.
  bool number_float(number_float_t d, const string_t&) override {
    if (!counted()) return false;
    Value v;
    v.kind = Value::Kind::Float;
    v.float_number = d;
    return put(std::move(v));
  }
  bool string(string_t& s) override {
    if (!counted()) return false;
    Value v;
    v.kind = Value::Kind::String;
    // The parser hands over its own buffer by reference, and moving from it saves a copy.
    v.string = std::move(s);
    return put(std::move(v));
  }
  // JSON text has no binary values; the handler is here because the SAX interface requires it.
  bool binary(binary_t&) override {
    error = "binary values are not JSON";
    return false;
  }
  bool start_object(std::size_t) override {
    if (!counted()) return false;
    Value v;
    v.kind = Value::Kind::Object;
    return open(std::move(v));
  }
  // The key waits here until its value has been built and put takes it.
  bool key(string_t& k) override {
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    if (!counted()) return false;
    Value v;
    v.kind = Value::Kind::Array;
    return open(std::move(v));
  }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    // Keeps the parser's message, which parse_strict returns as the error.
    error = ex.what();
    return false;
  }

 private:
  // The containers being filled, innermost last. Values are moved into their parent when
  // they close, so pointers into the tree are never held across an insertion.
  std::vector<Value> open_;
  // Runs parallel to open_: for each open container, the key under which it will be stored in its
  // parent.
  std::vector<std::string> keys_;
  std::string pending_key_;
  std::size_t left_;  // values the budget still allows
  // Equals the starting budget once left_ reaches 0, so the message can state the limit: with a
  // budget of 3, the fourth value reports "more than 3 values".
  std::size_t taken_ = 0;

  // Counts one more value against the budget; past it, reading stops before the value is built.
  bool counted() {
    if (left_ == 0) {
      error = "invalid JSON: more than " + std::to_string(taken_) + " values";
      return false;
    }
    --left_;
    ++taken_;
    return true;
  }

  // Stores a finished value in the innermost open container, or as the root if none is open. The
  // pending key is used just for an object parent.
  bool put(Value v) {
    if (open_.empty()) {
      root = std::move(v);
      return true;
    }
    Value& parent = open_.back();
    if (parent.kind == Value::Kind::Array)
      parent.items.push_back(std::move(v));
    else
      parent.members.emplace_back(std::move(pending_key_), std::move(v));
    return true;
  }
  bool open(Value v) {
    // Tested before the push, so kMaxDepth containers may be open at once and the next is refused.
    // The message spells the number out and has to change together with the constant.
    if (open_.size() >= static_cast<size_t>(kMaxDepth)) {
      error = "nesting deeper than 128 levels";
      return false;
    }
    // The pending key belongs to the container being opened. It is set aside because keys inside
    // that container will overwrite pending_key_.
    keys_.push_back(std::move(pending_key_));
    open_.push_back(std::move(v));
    return true;
  }
  // In {"a":{"b":1}}, opening the inner object saves "a" and the key "b" then replaces it. Closing
  // restores "a", so the inner object lands under its own name. The container must be popped
  // before put runs, or it would be taken for its own parent. The parser pairs start and end
  // events, so open_ is not empty here.
  bool close() {
    Value done = std::move(open_.back());
    open_.pop_back();
    pending_key_ = std::move(keys_.back());
    keys_.pop_back();
    return put(std::move(done));
  }
};

Error field_error(std::string_view what, std::string_view problem) {
  return Error(std::string(problem) + " for `" + std::string(what) + "`");
}

const char* kind_word(Value::Kind k) {
  switch (k) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return "a boolean";
    case Value::Kind::Unsigned: return "an integer";
    case Value::Kind::Negative: return "a negative integer";
    case Value::Kind::Float: return "a floating-point number";
    case Value::Kind::String: return "a string";
    case Value::Kind::Array: return "an array";
    case Value::Kind::Object: return "an object";
  }
  // Reached just for a value outside the enumeration; it keeps the function from ending without a
  // result.
  return "a value";
}

// Gives texts such as "invalid type: null, expected a string for `name`".
Error wrong(const Value& v, std::string_view what, std::string_view expected) {
  return field_error(what, std::string("invalid type: ") + kind_word(v.kind) + ", expected " + std::string(expected));
}

void append_escaped(std::string& out, std::string_view raw) {
  const std::string s = text::lossy_utf8(raw);
  out += '"';
  for (char ch : s) {
    // Where char is signed, UTF-8 bytes from 0x80 up are negative and would pass the test for
    // control characters below; the unsigned copy prevents that.
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          static const char hex[] = "0123456789abcdef";
          // The remaining control characters are below 0x20, so two hex digits after the zeros are
          // enough: 0x1f gives 1 and f.
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

// Appends to one shared string and calls itself for nested values, so no intermediate texts are
// built.
void dump_into(std::string& out, const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded: out += "null"; break;
    case T::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case T::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
    // Kept apart from the signed case, because values above INT64_MAX do not fit a signed integer.
    case T::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
    case T::number_float: out += format_double(v.get<double>()); break;
    case T::string: append_escaped(out, v.get_ref<const std::string&>()); break;
    // Binary data has no JSON form and is written as null.
    case T::binary: out += "null"; break;
    case T::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        // The comma goes before each item but the first, so none trails.
        if (!first) out += ',';
        first = false;
        dump_into(out, item);
      }
      out += ']';
      break;
    }
    case T::object: {
      out += '{';
      bool first = true;
      // nlohmann::json keeps object members sorted by key, so the output order does not depend on
      // the order of insertion.
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        append_escaped(out, it.key());
        out += ':';
        dump_into(out, it.value());
      }
      out += '}';
      break;
    }
  }
}

}  // namespace

// The scan runs to the end, so the last of several equal keys wins: for {"a":1,"a":2} it finds 2.
// The pointer refers into members and holds as long as that list is unchanged.
const Value* Value::find(std::string_view key) const {
  const Value* found = nullptr;
  for (const auto& [k, v] : members)
    if (k == key) found = &v;
  return found;
}

Result<Value> parse_strict(std::string_view text, std::size_t max_values) {
  // nlohmann's lexer takes a NUL byte for the end of input, so "4\0junk" would read as 4. A raw
  // NUL is never valid JSON (outside a string it is not white space; inside one it is an
  // unescaped control character), so refuse it before the lexer sees it.
  if (auto nul = text.find('\0'); nul != std::string_view::npos)
    return fail("invalid JSON: NUL byte at offset " + std::to_string(nul));
  TreeBuilder b(max_values);
  bool ok = false;
  try {
    // The last two arguments make any text after the value an error and refuse comments.
    ok = nlohmann::json::sax_parse(text, &b, nlohmann::json::input_format_t::json, true, false);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  // A handler that stopped the parse has left its reason in b.error; the general text covers a
  // stop without one.
  if (!ok) return fail(b.error.empty() ? std::string("invalid JSON") : b.error);
  // A member is not moved implicitly on return; without std::move the whole tree would be copied.
  return std::move(b.root);
}

Result<std::string> as_text(const Value& v, std::string_view what) {
  if (v.kind != Value::Kind::String) return fail(wrong(v, what, "a string"));
  return v.string;
}
// The kind decides, not the numeric value: 1.0 and 1e3 are parsed as floats and refused, and so is
// -0.
Result<std::uint64_t> as_u64(const Value& v, std::string_view what) {
  if (v.kind != Value::Kind::Unsigned) return fail(wrong(v, what, "an unsigned integer"));
  return v.unsigned_number;
}
Result<std::uint32_t> as_u32(const Value& v, std::string_view what) {
  auto n = as_u64(v, what);
  if (!n) return fail(n.error());
  // 4294967295 passes; 4294967296 is refused here, as the cast below would turn it into 0.
  if (*n > 0xFFFFFFFFull) return fail(field_error(what, "integer out of range for u32"));
  return static_cast<std::uint32_t>(*n);
}
Result<std::int64_t> as_i64(const Value& v, std::string_view what) {
  if (v.kind == Value::Kind::Negative) return v.negative_number;
  if (v.kind == Value::Kind::Unsigned) {
    // 9223372036854775807 is the largest value that passes; anything above does not fit the signed
    // type.
    if (v.unsigned_number > static_cast<std::uint64_t>(INT64_MAX))
      return fail(field_error(what, "integer out of range for i64"));
    return static_cast<std::int64_t>(v.unsigned_number);
  }
  return fail(wrong(v, what, "an integer"));
}
Result<bool> as_bool(const Value& v, std::string_view what) {
  if (v.kind != Value::Kind::Bool) return fail(wrong(v, what, "a boolean"));
  return v.boolean;
}

Result<Record> Record::open(const Value& v, std::string_view record_name,
                            std::initializer_list<std::string_view> fields) {
  return open(v, record_name, std::span<const std::string_view>(fields.begin(), fields.size()));
}

// Accepts an object by field name or an array by position. For fields a, b, c the array [1,2] sets
// a and b and leaves c absent, while a fourth element is an error. In an object, keys that are not
// listed are ignored. The record stores pointers into v and copies no values.
Result<Record> Record::open(const Value& v, std::string_view record_name,
                            std::span<const std::string_view> fields) {
  Record r;
  r.name_ = std::string(record_name);
  // A null pointer marks a field as absent until a value is found for it.
  for (auto f : fields) r.fields_.emplace_back(f, nullptr);
  if (v.kind == Value::Kind::Array) {
    if (v.items.size() > fields.size())
      return fail("invalid length " + std::to_string(v.items.size()) + ", expected " + r.name_ + " with " +
                  std::to_string(fields.size()) + " elements");
    for (size_t i = 0; i < v.items.size(); ++i) r.fields_[i].second = &v.items[i];
    return r;
  }
  if (v.kind != Value::Kind::Object) return fail(std::string("invalid type: ") + kind_word(v.kind) + ", expected " + r.name_);
  for (const auto& [k, val] : v.members) {
    for (auto& f : r.fields_) {
      if (f.first != k) continue;
      // A pointer already set means the key came before, even if its value was a JSON null.
      if (f.second) return fail("duplicate field `" + k + "`");
      f.second = &val;
    }
  }
  return r;
}

// Returns null both for an absent field and for a name that was not passed to open, so a misspelt
// name reads as absent.
const Value* Record::get(std::string_view field) const {
  for (const auto& f : fields_)
    if (f.first == field) return f.second;
  return nullptr;
}

// The default stands in for an absent field alone. An explicit null is present and fails with a
// type error; the other getters with a default behave the same way.
Result<std::string> Record::text(std::string_view f, std::string def) const {
  const Value* v = get(f);
  return v ? as_text(*v, f) : Result<std::string>(std::move(def));
}
Result<std::uint32_t> Record::u32(std::string_view f, std::uint32_t def) const {
  const Value* v = get(f);
  return v ? as_u32(*v, f) : Result<std::uint32_t>(def);
}
Result<std::uint64_t> Record::u64(std::string_view f, std::uint64_t def) const {
  const Value* v = get(f);
  return v ? as_u64(*v, f) : Result<std::uint64_t>(def);
}
Result<std::int64_t> Record::i64(std::string_view f, std::int64_t def) const {
  const Value* v = get(f);
  return v ? as_i64(*v, f) : Result<std::int64_t>(def);
}
Result<bool> Record::boolean(std::string_view f, bool def) const {
  const Value* v = get(f);
  return v ? as_bool(*v, f) : Result<bool>(def);
}
// An absent field gives an empty list, but null is refused. The first item that is not a string
// ends the read, and the error names the field, not the position.
Result<std::vector<std::string>> Record::text_list(std::string_view f) const {
  std::vector<std::string> out;
  const Value* v = get(f);
  if (!v) return out;
  if (v->kind != Value::Kind::Array) return fail(wrong(*v, f, "a sequence"));
  for (const Value& item : v->items) {
    auto s = as_text(item, f);
    if (!s) return fail(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

namespace {
// A null value counts as present here, so it reaches the reader and is reported as a wrong type,
// not as a missing field.
template <class T, class F>
Result<T> required(const Record& r, std::string_view f, F read) {
  const Value* v = r.get(f);
  if (!v) return fail("missing field `" + std::string(f) + "`");
  return read(*v, f);
}
// Absent and null both give an empty optional. A value of the wrong type is still an error and is
// not treated as absent.
template <class T, class F>
Result<std::optional<T>> optional_field(const Record& r, std::string_view f, F read) {
  const Value* v = r.get(f);
  if (!v || v->is_null()) return std::optional<T>{};
  auto x = read(*v, f);
  if (!x) return fail(x.error());
  return std::optional<T>(std::move(*x));
}
}  // namespace

Result<std::string> Record::required_text(std::string_view f) const { return required<std::string>(*this, f, as_text); }
Result<std::uint32_t> Record::required_u32(std::string_view f) const { return required<std::uint32_t>(*this, f, as_u32); }
Result<std::uint64_t> Record::required_u64(std::string_view f) const { return required<std::uint64_t>(*this, f, as_u64); }
Result<bool> Record::required_bool(std::string_view f) const { return required<bool>(*this, f, as_bool); }
Result<std::optional<std::string>> Record::opt_text(std::string_view f) const {
  return optional_field<std::string>(*this, f, as_text);
}
Result<std::optional<std::uint32_t>> Record::opt_u32(std::string_view f) const {
  return optional_field<std::uint32_t>(*this, f, as_u32);
}
Result<std::optional<std::uint64_t>> Record::opt_u64(std::string_view f) const {
  return optional_field<std::uint64_t>(*this, f, as_u64);
}
Result<std::optional<std::int64_t>> Record::opt_i64(std::string_view f) const {
  return optional_field<std::int64_t>(*this, f, as_i64);
}
Result<std::optional<bool>> Record::opt_bool(std::string_view f) const {
  return optional_field<bool>(*this, f, as_bool);
}
// Folds an explicit null into absent, so callers test a single condition.
const Value* Record::opt_value(std::string_view f) const {
  const Value* v = get(f);
  return (v && !v->is_null()) ? v : nullptr;
}

std::string format_double(double d) {
  if (!std::isfinite(d)) return "null";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d);
  // to_chars adds no terminator; res.ptr marks the end of the text.
  return std::string(buf, res.ptr);
}

// The result includes the surrounding quotation marks, ready to be placed in JSON text.
std::string quote(std::string_view s) {
  std::string out;
  append_escaped(out, s);
  return out;
}

std::string dump_compact(const nlohmann::json& v) {
  std::string out;
  dump_into(out, v);
  return out;
}

}  // namespace lk::json
