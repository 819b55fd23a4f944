// The view's JSON text, written field by field in declaration order (the shared JSON writer
// sorts keys, which would break the page's format).
#include <cmath>
#include <string>

#include "common/json/json.hpp"
#include "gui/view/view_model.hpp"

namespace lk::gui {
namespace {

// Appends JSON straight to the caller's string, with no tree in between. `field` writes a key and
// picks a `value` overload by type, and the record overloads call `field` again, so nesting
// follows the C++ calls. Commas depend on one flag for all levels rather than a stack, which works
// because each finished value leaves it false.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  // Raising the flag makes the first key in the braces go without a comma. `end` lowers it, so the
  // enclosing record puts a comma before its next key.
  void begin() { out_ += '{'; first_ = true; }
  void end() { out_ += '}'; first_ = false; }

  // The name is written as it is, without escaping, so it must be a plain literal with no quotes
  // or backslashes.
  void key(const char* name) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    out_ += name;
    out_ += "\":";
  }

  // Text goes through the shared quoting, unlike keys.
  void value(const std::string& s) { out_ += json::quote(s); }
  // A bare `const char*` would choose this overload over the string one and come out as true, so
  // text members must be `std::string`.
  void value(bool b) { out_ += b ? "true" : "false"; }
  void value(std::uint32_t n) { out_ += std::to_string(n); }
  // Keeps a decimal point on whole numbers; see `progress_json`.
  void value(double d) { out_ += progress_json(d); }

  // An empty optional still keeps its key and writes null, so the set of keys in a record never
  // varies.
  template <class T>
  void value(const std::optional<T>& v) {
    if (v) value(*v);
    else out_ += "null";
  }

  // Separators go by index because the flag belongs to keys: two buttons give [{...},{...}], and
  // an empty list gives []. Elements may be strings or records, whichever overload fits.
  template <class T>
  void value(const std::vector<T>& items) {
    out_ += '[';
    for (size_t i = 0; i < items.size(); ++i) {
      if (i) out_ += ',';
      value(items[i]);
    }
    out_ += ']';
    first_ = false;
  }

  // In this and the following record overloads, the order of the `field` calls is the order in the
  // output, so moving a line changes the text. A new member appears only once it has a line here.
  void value(const ViewRow& r) {
    begin();
    field("left", r.left);
    field("right", r.right);
    field("right_pill", r.right_pill);
    field("left_mono", r.left_mono);
    end();
  }
  void value(const ViewStep& s) {
    begin();
    field("label", s.label);
    field("status", s.status);
    end();
  }
  void value(const ViewButton& b) {
    begin();
    field("id", b.id);
    field("label", b.label);
    field("primary", b.primary);
    field("arg", b.arg);
    end();
  }
  void value(const ViewLink& l) {
    begin();
    field("label", l.label);
    field("url", l.url);
    end();
  }
  void value(const ViewChoice& c) {
    begin();
    field("key", c.key);
    field("label", c.label);
    field("checked", c.checked);
    end();
  }
  void value(const ViewBadge& b) {
    begin();
    field("label", b.label);
    field("tone", b.tone);
    end();
  }
  // `button` is a whole nested object or null, chosen by the optional overload.
  void value(const ViewBanner& b) {
    begin();
    field("text", b.text);
    field("tone", b.tone);
    field("button", b.button);
    end();
  }
  void value(const SetupCard& c) {
    begin();
    field("title", c.title);
    field("steps", c.steps);
    field("folder", c.folder);
    field("help", c.help);
    field("button", c.button);
    end();
  }
  void value(const BitwigCardItem& i) {
    begin();
    field("label", i.label);
    field("button", i.button);
    end();
  }
  // `items` holds objects with a button of their own, so this record nests three levels deep on
  // the one comma flag.
  void value(const BitwigCard& c) {
    begin();
    field("heading", c.heading);
    field("lines", c.lines);
    field("items", c.items);
    field("buttons", c.buttons);
    end();
  }
  void value(const PairView& p) {
    begin();
    field("user_code", p.user_code);
    field("uri", p.uri);
    field("uri_path", p.uri_path);
    field("expires_at", p.expires_at);
    field("qr_svg", p.qr_svg);
    field("approve_url", p.approve_url);
    field("approved_band", p.approved_band);
    field("confirm_code", p.confirm_code);
    field("status", p.status);
    end();
  }
  void value(const PairForm& f) {
    begin();
    field("server", f.server);
    field("device_name", f.device_name);
    end();
  }
  void value(const ShareView& s) {
    begin();
    field("url", s.url);
    field("text", s.text);
    field("qr_svg", s.qr_svg);
    field("can_open", s.can_open);
    field("offer", s.offer);
    end();
  }
  // Several of these are filled or changed late in the build, such as `can_setup` by the set-up
  // step, so the view should be written only once it is finished.
  void value(const AboutView& a) {
    begin();
    field("version", a.version);
    field("window_version", a.window_version);
    field("runner_version", a.runner_version);
    field("server_version", a.server_version);
    field("server_host", a.server_host);
    field("status", a.status);
    field("status_text", a.status_text);
    field("tone", a.tone);
    field("latest_version", a.latest_version);
    field("notes", a.notes);
    field("managed", a.managed);
    field("error", a.error);
    field("update_button", a.update_button);
    field("via_package", a.via_package);
    field("needs_parts", a.needs_parts);
    field("can_setup", a.can_setup);
    field("copyright", a.copyright);
    field("whats_new_url", a.whats_new_url);
    field("can_check", a.can_check);
    end();
  }
  void value(const TrayView& t) {
    begin();
    field("tint", t.tint);
    field("title", t.title);
    field("sub", t.sub);
    field("tooltip", t.tooltip);
    field("paused", t.paused);
    field("can_toggle_pause", t.can_toggle_pause);
    field("watch_path", t.watch_path);
    field("can_choose_folder", t.can_choose_folder);
    field("can_start", t.can_start);
    field("can_share", t.can_share);
    field("practices_url", t.practices_url);
    field("help_url", t.help_url);
    field("report_url", t.report_url);
    field("can_setup", t.can_setup);
    end();
  }

  // For a first field "a" holding a record with "b", `begin` raises the flag, the key "a" lowers
  // it, the inner `begin` raises it again and the inner `end` lowers it, giving {"a":{"b":1} and
  // then a comma before the next key.
  template <class T>
  void field(const char* name, const T& v) {
    key(name);
    // A nested value resets the comma state; the next key of this record needs its comma.
    value(v);
    first_ = false;
  }

 private:
  // Refers to the caller's string, which must outlive the writer.
  std::string& out_;
  // True only between an opening brace and the first key after it; `begin` sets it again for each
  // record.
  bool first_ = true;
};

}  // namespace

// Makes sure a number reads as a fraction: 100 becomes "100.0", while 42.5 stays as it is. A form
// with an exponent is also left alone, since adding ".0" after the exponent would make it invalid
// JSON.
std::string progress_json(double value) {
  std::string s = json::format_double(value);
  // "null" has no point or exponent letter either, so without this return it would become
  // "null.0".
  if (s == "null") return s;
  // The shortest form of an integral double has no point and no exponent ("100").
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

// Adds one object at the end of `out` without clearing it, so a caller may already have text
// there. The lines below fix the order of the top-level keys.
void write_view_json(const ViewModel& v, std::string& out) {
  Writer w(out);
  w.begin();
  w.field("screen", v.screen);
  w.field("tint", v.tint);
  w.field("tone", v.tone);
  w.field("icon", v.icon);
  w.field("title", v.title);
  w.field("sub", v.sub);
  w.field("row", v.row);
  // Goes through `progress_json` if it holds a number, so a full bar is written as 100.0.
  w.field("progress", v.progress);
  w.field("indeterminate", v.indeterminate);
  w.field("bar_tone", v.bar_tone);
  w.field("stats", v.stats);
  w.field("steps", v.steps);
  w.field("note", v.note);
  w.field("problem", v.problem);
  w.field("retry_at", v.retry_at);
  w.field("details", v.details);
  w.field("songs", v.songs);
  w.field("buttons", v.buttons);
  w.field("foot_left", v.foot_left);
  w.field("foot_right", v.foot_right);
  w.field("finished_at", v.finished_at);
  w.field("practice_url", v.practice_url);
  w.field("server_url", v.server_url);
  w.field("help_url", v.help_url);
  w.field("help", v.help);
  w.field("folder_help", v.folder_help);
  w.field("report_url", v.report_url);
  w.field("report_link", v.report_link);
  w.field("show_folders", v.show_folders);
  w.field("other", v.other);
  w.field("setup_card", v.setup_card);
  w.field("ack", v.ack);
  w.field("bitwig_card", v.bitwig_card);
  w.field("ardour_note", v.ardour_note);
  w.field("last_line", v.last_line);
  w.field("computer", v.computer);
  w.field("setup_url", v.setup_url);
  w.field("pair", v.pair);
  w.field("form", v.form);
  w.field("other_ways", v.other_ways);
  w.field("runner_version", v.runner_version);
  w.field("folders", v.folders);
  w.field("folders_editable", v.folders_editable);
  w.field("badge", v.badge);
  w.field("guide", v.guide);
  w.field("checked", v.checked);
  w.field("stack_buttons", v.stack_buttons);
  // Written as a nested object, like `tray` at the end; the flag is false again afterwards, so
  // "banner" gets its comma.
  w.field("about", v.about);
  w.field("banner", v.banner);
  w.field("celebrate", v.celebrate);
  w.field("choices", v.choices);
  w.field("share", v.share);
  w.field("tray", v.tray);
  w.end();
}

// Starts from an empty string, so the result is exactly one object, with no newline after it.
std::string view_json(const ViewModel& view) {
  std::string out;
  write_view_json(view, out);
  return out;
}

}  // namespace lk::gui
