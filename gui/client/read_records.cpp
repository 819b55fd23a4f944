/*
 * Turns parsed JSON into typed records by walking compile-time tables that pair a key with a
 * struct member. A call to read_record picks the Reader for the record type, which opens the JSON
 * value against the table's keys and runs the table's rows in order. A row goes through
 * read_member to the Reader of the member's own type, so nested records, lists and optionals
 * recurse through the same template. The first failure stops the walk and travels back up,
 * gathering record names on the way. Adding a record takes a table, placed ahead of the tables
 * that use it, and an instantiation line at the end.
 */
#include "gui/client/read_records.hpp"

#include <array>
#include <concepts>
#include <span>
#include <string_view>
#include <type_traits>

namespace lk::gui {

namespace {

// A row of the table for record R. It holds only a view and a plain function pointer, so whole
// tables can be constexpr and need no set-up at run time.
template <class R>
struct Field {
  std::string_view key;
  // Stores into the record on success and leaves it untouched on failure. The key is passed along
  // for use in error text.
  Result<> (*read)(R&, const json::Value&, std::string_view key);
};

// The field table of each record, defined below.
template <class R>
struct Table;

// Declared but not defined: a table row whose member type has no Reader below stops the build
// instead of reading wrongly at run time.
template <class T>
struct Reader;

// The scalar Readers hand type and range checks to the json helpers. Which one runs depends on the
// C++ type of the member, so changing a member from uint32_t to uint64_t widens the accepted range
// without any edit to its table.
template <>
struct Reader<std::string> {
  static Result<std::string> read(const json::Value& v, std::string_view what) { return json::as_text(v, what); }
};
template <>
struct Reader<bool> {
  static Result<bool> read(const json::Value& v, std::string_view what) { return json::as_bool(v, what); }
};
template <>
struct Reader<std::uint32_t> {
  static Result<std::uint32_t> read(const json::Value& v, std::string_view what) { return json::as_u32(v, what); }
};
template <>
struct Reader<std::uint64_t> {
  static Result<std::uint64_t> read(const json::Value& v, std::string_view what) { return json::as_u64(v, what); }
};
template <>
struct Reader<std::int64_t> {
  static Result<std::int64_t> read(const json::Value& v, std::string_view what) { return json::as_i64(v, what); }
};
// Wraps another Reader, so an optional accepts null on top of exactly what T accepts. A missing
// key does not come here; the record loop skips it and the member keeps its default.
template <class T>
struct Reader<std::optional<T>> {
  static Result<std::optional<T>> read(const json::Value& v, std::string_view what) {
    // Null has to be caught before Reader<T> sees it, since the Readers for plain values and
    // records would refuse it.
    if (v.is_null()) return std::optional<T>();
    auto r = Reader<T>::read(v, what);
    if (!r) return fail(std::move(r.error()));
    return std::optional<T>(std::move(*r));
  }
};
// Reads a list element by element, in order. An empty array gives an empty vector, while null
// fails the kind check because a list is not optional by itself.
template <class T>
struct Reader<std::vector<T>> {
  static Result<std::vector<T>> read(const json::Value& v, std::string_view what) {
    if (v.kind != json::Value::Kind::Array) return fail("`" + std::string(what) + "` is not a list");
    std::vector<T> out;
    out.reserve(v.items.size());
    for (const json::Value& item : v.items) {
      // Elements get the list's own key as their label, so an error in the third entry of `watch`
      // does not tell which entry it was.
      auto r = Reader<T>::read(item, what);
      // One bad element discards those already read: [{"path":"/a"},{"path":3}] gives an error,
      // not a list of one.
      if (!r) return fail(std::move(r.error()));
      out.push_back(std::move(*r));
    }
    return out;
  }
};
// Matches just the types that have a Table, which keeps it from competing with the scalar,
// optional and vector Readers. The constraint needs the Table specialisation to be declared before
// the first use of Reader<R>, so tables of nested records stand above the tables that hold them.
template <class R>
  requires requires { Table<R>::name; }
struct Reader<R> {
  // The label is ignored here, because errors from a record are marked with its table name
  // instead.
  static Result<R> read(const json::Value& v, std::string_view) {
    // Built once per record type on the first call. Initialisation of a local static is
    // thread-safe and the array is only read afterwards, so concurrent reads can share it. Static
    // storage also keeps the span handed to open valid after this call returns.
    static const auto keys = [] {
      std::array<std::string_view, Table<R>::fields.size()> k{};
      // Keeps table order, which is what ties a position in the array form to a field: for Watch,
      // element 0 is `path` and element 1 is `kind`.
      for (std::size_t i = 0; i < k.size(); ++i) k[i] = Table<R>::fields[i].key;
      return k;
    }();
    auto rec = json::Record::open(v, Table<R>::name, std::span<const std::string_view>(keys));
    if (!rec) return fail(std::move(rec.error()));
    // Value-initialised, so fields the JSON leaves out hold the defaults from the struct and not
    // indeterminate values.
    R out{};
    for (const auto& f : Table<R>::fields) {
      const json::Value* field = rec->get(f.key);
      // A null pointer means the field is absent. A field present with JSON null yields a pointer
      // and goes on to its Reader, which decides whether null is acceptable.
      if (!field) continue;
      // Leaves at the first bad field and drops the half-filled record. Context is added at each
      // record level: for {"current":{"chunk":-1}} the error from as_u32 is first marked
      // "Current", then "Snapshot" as it passes through the outer loop.
      if (auto r = f.read(out, *field, f.key); !r) return fail(std::move(r.error()).context(std::string(Table<R>::name)));
    }
    return out;
  }
};

// Splits a pointer to member into the record type and the field type, so that a table row needs to
// name only the member.
template <auto M>
struct MemberOf;
template <class R, class T, T R::*M>
struct MemberOf<M> {
  using Record = R;
  using Type = T;
};

// One instantiation per member. Since M is a template argument and not run-time data, the
// resulting function has the plain signature that Field stores.
template <auto M>
Result<> read_member(typename MemberOf<M>::Record& r, const json::Value& v, std::string_view key) {
  auto x = Reader<typename MemberOf<M>::Type>::read(v, key);
  if (!x) return fail(std::move(x.error()));
  // Runs only after a successful read, and moves, so large strings and nested lists are not copied
  // on the way up.
  r.*M = std::move(*x);
  return {};
}

// One row of a field table: the key and the member it fills.
template <auto M>
constexpr Field<typename MemberOf<M>::Record> F(std::string_view key) {
  // The row's type carries the record that the member belongs to. std::array deduces a single
  // element type, so a row naming another record's member by mistake does not compile.
  return {key, &read_member<M>};
}

// Row order is part of the accepted format here and in the tables below, because the array form is
// matched by position. A new row belongs at the end; putting one in the middle shifts the meaning
// of later elements in arrays already being sent.
template <>
struct Table<Device> {
  static constexpr std::string_view name = "Device";
  static constexpr std::array fields{
      F<&Device::name>("name"),
      F<&Device::server>("server"),
      F<&Device::paired>("paired"),
      F<&Device::band_confirmed>("band_confirmed"),
      F<&Device::revoked>("revoked"),
      F<&Device::band_name>("band_name"),
      F<&Device::key_fingerprint>("key_fingerprint"),
  };
};

template <>
struct Table<Watch> {
  static constexpr std::string_view name = "Watch";
  static constexpr std::array fields{
      F<&Watch::path>("path"),
      F<&Watch::kind>("kind"),
  };
};

// The array form takes up to eleven elements. `chunk` is 32 bits wide and `size` 64, so 4294967296
// fails for the first and fits the second.
template <>
struct Table<Current> {
  static constexpr std::string_view name = "Current";
  static constexpr std::array fields{
      F<&Current::file>("file"),
      F<&Current::size>("size"),
      F<&Current::phase>("phase"),
      F<&Current::chunk>("chunk"),
      F<&Current::chunks>("chunks"),
      F<&Current::bytes_sent>("bytes_sent"),
      F<&Current::rate_bps>("rate_bps"),
      F<&Current::eta_s>("eta_s"),
      F<&Current::upload_id>("upload_id"),
      F<&Current::tracks>("tracks"),
      F<&Current::program>("program"),
  };
};

// Shares `file`, `tracks` and `program` with Current but not their positions: `tracks` is second
// here and tenth there, so the two array forms are not interchangeable.
template <>
struct Table<Last> {
  static constexpr std::string_view name = "Last";
  static constexpr std::array fields{
      F<&Last::file>("file"),
      F<&Last::tracks>("tracks"),
      F<&Last::outcome>("outcome"),
      F<&Last::session_id>("session_id"),
      F<&Last::songs>("songs"),
      F<&Last::title>("title"),
      F<&Last::practice_url>("practice_url"),
      F<&Last::finished_at>("finished_at"),
      F<&Last::program>("program"),
      F<&Last::count>("count"),
      F<&Last::message>("message"),
  };
};

// A retry time and an action may be absent or null, while `kind` and `message` must be strings
// when given.
template <>
struct Table<Problem> {
  static constexpr std::string_view name = "Problem";
  static constexpr std::array fields{
      F<&Problem::kind>("kind"),
      F<&Problem::message>("message"),
      F<&Problem::retry_at>("retry_at"),
      F<&Problem::action>("action"),
  };
};

template <>
struct Table<Pairing> {
  static constexpr std::string_view name = "Pairing";
  static constexpr std::array fields{
      F<&Pairing::user_code>("user_code"),
      F<&Pairing::verification_uri>("verification_uri"),
      F<&Pairing::expires_at>("expires_at"),
      F<&Pairing::band_name>("band_name"),
      F<&Pairing::confirm_code>("confirm_code"),
      F<&Pairing::notice>("notice"),
  };
};

// `checks` is a plain 64-bit counter, so null is refused although leaving the key out is fine.
template <>
struct Table<UpdateInfo> {
  static constexpr std::string_view name = "UpdateInfo";
  static constexpr std::array fields{
      F<&UpdateInfo::status>("status"),
      F<&UpdateInfo::latest_version>("latest_version"),
      F<&UpdateInfo::min_version>("min_version"),
      F<&UpdateInfo::server_version>("server_version"),
      F<&UpdateInfo::notes>("notes"),
      F<&UpdateInfo::can_self_update>("can_self_update"),
      F<&UpdateInfo::managed_reason>("managed_reason"),
      F<&UpdateInfo::package_manager>("package_manager"),
      F<&UpdateInfo::managed_by>("managed_by"),
      F<&UpdateInfo::error>("error"),
      F<&UpdateInfo::needs_parts>("needs_parts"),
      F<&UpdateInfo::checks>("checks"),
      F<&UpdateInfo::check_ok>("check_ok"),
  };
};

// Both fields are text, so ["u"] sets `url` and leaves `text` empty.
template <>
struct Table<ShareInfo> {
  static constexpr std::string_view name = "ShareInfo";
  static constexpr std::array fields{
      F<&ShareInfo::url>("url"),
      F<&ShareInfo::text>("text"),
  };
};

// These keys also occur in Current, but `size` does not appear here. In array form the second
// element is therefore `phase`, where Current expects a number.
template <>
struct Table<ProgressEv> {
  static constexpr std::string_view name = "ProgressEv";
  static constexpr std::array fields{
      F<&ProgressEv::file>("file"),
      F<&ProgressEv::phase>("phase"),
      F<&ProgressEv::chunk>("chunk"),
      F<&ProgressEv::chunks>("chunks"),
      F<&ProgressEv::bytes_sent>("bytes_sent"),
      F<&ProgressEv::rate_bps>("rate_bps"),
      F<&ProgressEv::eta_s>("eta_s"),
  };
};

// `source` is optional, so the array form can pass over it with null, as in ["t",null,true], and
// still set `generic`.
template <>
struct Table<SetupStep> {
  static constexpr std::string_view name = "SetupStep";
  static constexpr std::array fields{
      F<&SetupStep::text>("text"),
      F<&SetupStep::source>("source"),
      F<&SetupStep::generic>("generic"),
  };
};

template <>
struct Table<SetupFound> {
  static constexpr std::string_view name = "SetupFound";
  static constexpr std::array fields{
      F<&SetupFound::id>("id"),
      F<&SetupFound::name>("name"),
      F<&SetupFound::evidence>("evidence"),
      F<&SetupFound::project_folders>("project_folders"),
  };
};

// `steps` and `native_steps` both hold SetupStep records, so one malformed step in either list
// fails the recipe and the Setup around it.
template <>
struct Table<SetupRecipe> {
  static constexpr std::string_view name = "SetupRecipe";
  static constexpr std::array fields{
      F<&SetupRecipe::id>("id"),
      F<&SetupRecipe::name>("name"),
      F<&SetupRecipe::tier>("tier"),
      F<&SetupRecipe::steps>("steps"),
      F<&SetupRecipe::watch_folder>("watch_folder"),
      F<&SetupRecipe::watch_folder_exists>("watch_folder_exists"),
      F<&SetupRecipe::project_folders>("project_folders"),
      F<&SetupRecipe::docs_url>("docs_url"),
      F<&SetupRecipe::detected>("detected"),
      F<&SetupRecipe::native_steps>("native_steps"),
      F<&SetupRecipe::native_tested>("native_tested"),
      F<&SetupRecipe::platforms>("platforms"),
  };
};

template <>
struct Table<Setup> {
  static constexpr std::string_view name = "Setup";
  static constexpr std::array fields{
      F<&Setup::detected>("detected"),
      F<&Setup::checked>("checked"),
      F<&Setup::chosen>("chosen"),
      F<&Setup::recipes>("recipes"),
  };
};

// `saved_at` is a plain signed integer and refuses null. `seconds` accepts null but no negative
// number.
template <>
struct Table<OlderItem> {
  static constexpr std::string_view name = "OlderItem";
  static constexpr std::array fields{
      F<&OlderItem::key>("key"),
      F<&OlderItem::program>("program"),
      F<&OlderItem::name>("name"),
      F<&OlderItem::saved_at>("saved_at"),
      F<&OlderItem::seconds>("seconds"),
  };
};

template <>
struct Table<SessionNote> {
  static constexpr std::string_view name = "SessionNote";
  static constexpr std::array fields{
      F<&SessionNote::program>("program"),
      F<&SessionNote::name>("name"),
      F<&SessionNote::state>("state"),
      F<&SessionNote::send_at>("send_at"),
      F<&SessionNote::message>("message"),
      F<&SessionNote::key>("key"),
      F<&SessionNote::items>("items"),
  };
};

template <>
struct Table<LinkNotice> {
  static constexpr std::string_view name = "LinkNotice";
  static constexpr std::array fields{
      F<&LinkNotice::kind>("kind"),
      F<&LinkNotice::n>("n"),
      F<&LinkNotice::count>("count"),
      F<&LinkNotice::saved>("saved"),
  };
};

template <>
struct Table<LinkTrouble> {
  static constexpr std::string_view name = "LinkTrouble";
  static constexpr std::array fields{
      F<&LinkTrouble::kind>("kind"),
      F<&LinkTrouble::detail>("detail"),
  };
};

// `notice` and `trouble` are optional nested records: null clears them, while an empty object
// gives a present record with default fields.
template <>
struct Table<LinkInfo> {
  static constexpr std::string_view name = "LinkInfo";
  static constexpr std::array fields{
      F<&LinkInfo::link>("link"),
      F<&LinkInfo::why>("why"),
      F<&LinkInfo::detail>("detail"),
      F<&LinkInfo::phase>("phase"),
      F<&LinkInfo::project>("project"),
      F<&LinkInfo::managed>("managed"),
      F<&LinkInfo::driving>("driving"),
      F<&LinkInfo::rename_to>("rename_to"),
      F<&LinkInfo::next_step>("next_step"),
      F<&LinkInfo::tracks>("tracks"),
      F<&LinkInfo::missing_inputs>("missing_inputs"),
      F<&LinkInfo::armed>("armed"),
      F<&LinkInfo::takes>("takes"),
      F<&LinkInfo::recording>("recording"),
      F<&LinkInfo::notice>("notice"),
      F<&LinkInfo::trouble>("trouble"),
  };
};

template <>
struct Table<SoundTrack> {
  static constexpr std::string_view name = "SoundTrack";
  static constexpr std::array fields{
      F<&SoundTrack::i>("i"),
      F<&SoundTrack::name>("name"),
      F<&SoundTrack::state>("state"),
  };
};

template <>
struct Table<SoundInstruction> {
  static constexpr std::string_view name = "SoundInstruction";
  static constexpr std::array fields{
      F<&SoundInstruction::kind>("kind"),
      F<&SoundInstruction::track>("track"),
      F<&SoundInstruction::input>("input"),
  };
};

// The array form has room for thirteen elements.
template <>
struct Table<SoundInfo> {
  static constexpr std::string_view name = "SoundInfo";
  static constexpr std::array fields{
      F<&SoundInfo::active>("active"),
      F<&SoundInfo::phase>("phase"),
      F<&SoundInfo::why>("why"),
      F<&SoundInfo::tracks>("tracks"),
      F<&SoundInfo::done>("done"),
      F<&SoundInfo::current>("current"),
      F<&SoundInfo::interface>("interface"),
      F<&SoundInfo::instruction>("instruction"),
      F<&SoundInfo::template_>("template"),
      F<&SoundInfo::version>("version"),
      F<&SoundInfo::unchanged>("unchanged"),
      F<&SoundInfo::error>("error"),
      F<&SoundInfo::relaying>("relaying"),
  };
};

template <>
struct Table<BwRenamed> {
  static constexpr std::string_view name = "BwRenamed";
  static constexpr std::array fields{
      F<&BwRenamed::n>("n"),
      F<&BwRenamed::from>("from"),
      F<&BwRenamed::to>("to"),
  };
};

template <>
struct Table<BwRenameFailed> {
  static constexpr std::string_view name = "BwRenameFailed";
  static constexpr std::array fields{
      F<&BwRenameFailed::n>("n"),
      F<&BwRenameFailed::project>("project"),
      F<&BwRenameFailed::why>("why"),
  };
};

template <>
struct Table<BwTrial> {
  static constexpr std::string_view name = "BwTrial";
  static constexpr std::array fields{
      F<&BwTrial::day>("day"),
      F<&BwTrial::days_left>("days_left"),
      F<&BwTrial::state>("state"),
      F<&BwTrial::reminder>("reminder"),
  };
};

template <>
struct Table<BwExport> {
  static constexpr std::string_view name = "BwExport";
  static constexpr std::array fields{
      F<&BwExport::n>("n"),
      F<&BwExport::kind>("kind"),
      F<&BwExport::name>("name"),
  };
};

// `export_` carries an underscore because export is a C++ keyword; the JSON key is spelled without
// it. The same holds for `template_` in SoundInfo.
template <>
struct Table<BitwigInfo> {
  static constexpr std::string_view name = "BitwigInfo";
  static constexpr std::array fields{
      F<&BitwigInfo::waiting>("waiting"),
      F<&BitwigInfo::renamed>("renamed"),
      F<&BitwigInfo::rename_failed>("rename_failed"),
      F<&BitwigInfo::ask_trial>("ask_trial"),
      F<&BitwigInfo::trial>("trial"),
      F<&BitwigInfo::unsent>("unsent"),
      F<&BitwigInfo::unsent_more>("unsent_more"),
      F<&BitwigInfo::export_>("export"),
  };
};

template <>
struct Table<TakeKey> {
  static constexpr std::string_view name = "TakeKey";
  static constexpr std::array fields{
      F<&TakeKey::key>("key"),
      F<&TakeKey::how>("how"),
  };
};

// The outermost record, placed last because its rows need the tables above. `device` is not
// optional, so null fails there, while `current`, `last` or `setup` may be null.
template <>
struct Table<Snapshot> {
  static constexpr std::string_view name = "Snapshot";
  static constexpr std::array fields{
      F<&Snapshot::runner_version>("runner_version"),
      F<&Snapshot::device>("device"),
      F<&Snapshot::watch>("watch"),
      F<&Snapshot::paused>("paused"),
      F<&Snapshot::state>("state"),
      F<&Snapshot::current>("current"),
      F<&Snapshot::last>("last"),
      F<&Snapshot::problem>("problem"),
      F<&Snapshot::pairing>("pairing"),
      F<&Snapshot::setup>("setup"),
      F<&Snapshot::update>("update"),
      F<&Snapshot::share>("share"),
      F<&Snapshot::session>("session"),
      F<&Snapshot::ardour_folder>("ardour_folder"),
      F<&Snapshot::program_link>("program_link"),
      F<&Snapshot::sound_check>("sound_check"),
      F<&Snapshot::take_key>("take_key"),
      F<&Snapshot::bitwig>("bitwig"),
  };
};

}  // namespace

// Defined here and not in the header because it depends on tables with internal linkage.
template <class R>
Result<R> read_record(const json::Value& v) {
  return Reader<R>::read(v, Table<R>::name);
}

// Callers see only the declaration, so they can link against just the types listed here. A record
// with a table but no line below compiles and then fails at link time where it is used.
template Result<Device> read_record<Device>(const json::Value&);
template Result<Watch> read_record<Watch>(const json::Value&);
template Result<Current> read_record<Current>(const json::Value&);
template Result<Last> read_record<Last>(const json::Value&);
template Result<Problem> read_record<Problem>(const json::Value&);
template Result<Pairing> read_record<Pairing>(const json::Value&);
template Result<UpdateInfo> read_record<UpdateInfo>(const json::Value&);
template Result<ShareInfo> read_record<ShareInfo>(const json::Value&);
template Result<ProgressEv> read_record<ProgressEv>(const json::Value&);
template Result<SetupStep> read_record<SetupStep>(const json::Value&);
template Result<SetupFound> read_record<SetupFound>(const json::Value&);
template Result<SetupRecipe> read_record<SetupRecipe>(const json::Value&);
template Result<Setup> read_record<Setup>(const json::Value&);
template Result<OlderItem> read_record<OlderItem>(const json::Value&);
template Result<SessionNote> read_record<SessionNote>(const json::Value&);
template Result<LinkNotice> read_record<LinkNotice>(const json::Value&);
template Result<LinkTrouble> read_record<LinkTrouble>(const json::Value&);
template Result<LinkInfo> read_record<LinkInfo>(const json::Value&);
template Result<SoundTrack> read_record<SoundTrack>(const json::Value&);
template Result<SoundInstruction> read_record<SoundInstruction>(const json::Value&);
template Result<SoundInfo> read_record<SoundInfo>(const json::Value&);
template Result<BwRenamed> read_record<BwRenamed>(const json::Value&);
template Result<BwRenameFailed> read_record<BwRenameFailed>(const json::Value&);
template Result<BwTrial> read_record<BwTrial>(const json::Value&);
template Result<BwExport> read_record<BwExport>(const json::Value&);
template Result<BitwigInfo> read_record<BitwigInfo>(const json::Value&);
template Result<TakeKey> read_record<TakeKey>(const json::Value&);
template Result<Snapshot> read_record<Snapshot>(const json::Value&);

}  // namespace lk::gui
