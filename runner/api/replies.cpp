/*
 * Turns the JSON bodies of the service's replies into typed values. Each reader parses the body
 * strictly, opens the object with the field names it knows, and takes the fields one by one
 * through LK_TRY, which leaves the function with the error of the first one that fails. A caller
 * therefore gets either a complete value or an error, and when several fields are bad the order of
 * the reads decides which is reported. Pairing and login replies are opened through open_object,
 * the others directly through Record::open.
 */
#include "runner/api/replies.hpp"

#include <algorithm>
#include <unordered_map>

namespace lk::api {

using lk::json::Record;
using lk::json::Value;

namespace {

// The pairing and login rule: the body must be one JSON object.
Result<Record> open_object(const Value& v, std::string_view name, std::initializer_list<std::string_view> fields) {
  // Tested before Record::open sees the value, so any body that is not an object is refused here
  // with a text naming the expected type.
  if (v.kind != Value::Kind::Object) return fail("invalid type: expected " + std::string(name));
  return Record::open(v, name, fields);
}

// Object keys given twice keep the later value, at every level.
void keep_later_keys(Value& v) {
  // Comes before the return for values that are not objects, so objects inside arrays are reached
  // as well.
  for (auto& item : v.items) keep_later_keys(item);
  if (v.kind != Value::Kind::Object) return;
  std::vector<std::pair<std::string, Value>> kept;
  // Maps each key to its index in `kept`. A repeated key overwrites the value in its first place,
  // so {"a":1,"b":2,"a":3} becomes {"a":3,"b":2}.
  std::unordered_map<std::string, std::size_t> where;
  for (auto& m : v.members) {
    // The nested value is cleaned before it is moved, so both branches below store a finished
    // value.
    keep_later_keys(m.second);
    // kept.size() is the index this member gets if the key is new; for a known key it is ignored
    // and `it` points at the earlier index.
    auto [it, fresh] = where.try_emplace(m.first, kept.size());
    if (fresh)
      kept.push_back(std::move(m));
    else
      kept[it->second].second = std::move(m.second);
  }
  v.members = std::move(kept);
}

std::optional<Value> any_value(const Record& r, std::string_view field) {
  const Value* v = r.opt_value(field);
  if (!v) return std::nullopt;
  // The record hands out a const pointer into the parsed body, and keep_later_keys edits in place,
  // so it works on a copy.
  Value copy = *v;
  keep_later_keys(copy);
  return copy;
}

Result<Download> download_from(const Value& v) {
  LK_TRY(r, Record::open(v, "struct Download", {"url", "sha256"}));
  Download d;
  LK_TRY(url, r.required_text("url"));
  LK_TRY(sha, r.text("sha256"));
  d.url = std::move(url);
  d.sha256 = std::move(sha);
  return d;
}

Result<Latest> latest_from(const Value& v) {
  LK_TRY(r, Record::open(v, "struct Latest", {"version", "notes", "downloads", "sums_url", "sig_url", "gui_deps"}));
  Latest l;
  LK_TRY(version, r.required_text("version"));
  LK_TRY(notes, r.text("notes"));
  l.version = std::move(version);
  l.notes = std::move(notes);
  // Without the field the map stays empty.
  if (const Value* d = r.get("downloads")) {
    if (d->kind != Value::Kind::Object) return fail("invalid type for `downloads`, expected a map");
    for (const auto& [key, file] : d->members) {
      // One bad entry fails the whole Latest, and with it the read_meta call that asked for it.
      LK_TRY(dl, download_from(file));
      l.downloads.insert_or_assign(key, std::move(dl));  // the later of two equal keys wins
    }
  }
  LK_TRY(sums, r.text("sums_url"));
  LK_TRY(sig, r.text("sig_url"));
  LK_TRY(gui, r.opt_u32("gui_deps"));
  l.sums_url = std::move(sums);
  l.sig_url = std::move(sig);
  l.gui_deps = gui;
  return l;
}

}  // namespace

Result<PairStart> read_pair_start(std::string_view body) {
  LK_TRY(v, lk::json::parse_strict(body));
  LK_TRY(r, open_object(v, "PairStart",
                        {"device_code", "user_code", "verification_uri", "verification_uri_complete", "expires_in", "interval"}));
  PairStart p;
  LK_TRY(device_code, r.required_text("device_code"));
  LK_TRY(user_code, r.required_text("user_code"));
  LK_TRY(uri, r.required_text("verification_uri"));
  LK_TRY(complete, r.opt_text("verification_uri_complete"));
  // A reply that leaves these out gets a lifetime of 600 seconds and a poll every 5, as in
  // read_token_start. A zero is passed on as sent; the pairing flow deals with it.
  LK_TRY(expires, r.u64("expires_in", 600));
  LK_TRY(interval, r.u64("interval", 5));
  p.device_code = std::move(device_code);
  p.user_code = std::move(user_code);
  p.verification_uri = std::move(uri);
  p.verification_uri_complete = std::move(complete);
  p.expires_in = expires;
  p.interval = interval;
  return p;
}

// Unlike PairStart this reply has no page address, so the caller has to supply one. An absent band
// name stays empty and is not an error.
Result<TokenStart> read_token_start(std::string_view body) {
  LK_TRY(v, lk::json::parse_strict(body));
  LK_TRY(r, open_object(v, "TokenStart", {"device_code", "confirm_code", "interval", "expires_in", "band_name"}));
  TokenStart t;
  LK_TRY(device_code, r.required_text("device_code"));
  LK_TRY(confirm, r.required_text("confirm_code"));
  LK_TRY(interval, r.u64("interval", 5));
  LK_TRY(expires, r.u64("expires_in", 600));
  LK_TRY(band, r.opt_text("band_name"));
  t.device_code = std::move(device_code);
  t.confirm_code = std::move(confirm);
  t.interval = interval;
  t.expires_in = expires;
  t.band_name = std::move(band);
  return t;
}

Result<ChallengeResp> read_challenge(std::string_view body) {
  LK_TRY(v, lk::json::parse_strict(body));
  LK_TRY(r, open_object(v, "ChallengeResp", {"nonce"}));
  LK_TRY(nonce, r.required_text("nonce"));
  return ChallengeResp{std::move(nonce)};
}

Result<SessionResp> read_session(std::string_view body) {
  LK_TRY(v, lk::json::parse_strict(body));
  LK_TRY(r, open_object(v, "SessionResp", {"session_token", "expires_in"}));
  LK_TRY(token, r.required_text("session_token"));
  // No default here: an empty optional lets the caller tell a lifetime that was not given from a
  // given one.
  LK_TRY(expires, r.opt_u64("expires_in"));
  return SessionResp{std::move(token), expires};
}

Result<Meta> read_meta(std::string_view body) {
  LK_TRY(v, lk::json::parse_strict(body));
  LK_TRY(r, Record::open(v, "struct Meta",
                         {"server_version", "api_version", "min_runner_version", "latest_runner", "capabilities", "upload_kinds"}));
  Meta m;
  LK_TRY(server_version, r.text("server_version"));
  LK_TRY(api_version, r.u32("api_version"));
  LK_TRY(min_runner, r.text("min_runner_version"));
  m.server_version = std::move(server_version);
  m.api_version = api_version;
  m.min_runner_version = std::move(min_runner);
  // An absent entry leaves latest_runner unset, but one that is present and malformed fails the
  // whole reply instead of being dropped.
  if (const Value* latest = r.opt_value("latest_runner")) {
    LK_TRY(l, latest_from(*latest));
    m.latest_runner = std::move(l);
  }
  LK_TRY(caps, r.text_list("capabilities"));
  LK_TRY(kinds, r.text_list("upload_kinds"));
  m.capabilities = std::move(caps);
  m.upload_kinds = std::move(kinds);
  return m;
}

Result<R> read_pending_joins(std::string_view body) {
  LK_TRY(v, lk::json::parse_strict(body));
  LK_TRY(r, Record::open(v, "struct R", {"count"}));
  // Read as required, so a body without the count is an error and not a count of zero.
  LK_TRY(count, r.required_u32("count"));
  return R{count};
}

Result<ShareLink> read_share_link(std::string_view body) {
  LK_TRY(v, lk::json::parse_strict(body));
  LK_TRY(r, Record::open(v, "struct ShareLink", {"url", "text"}));
  LK_TRY(url, r.required_text("url"));
  LK_TRY(text, r.text("text"));
  return ShareLink{std::move(url), std::move(text)};
}

// The fields are read independently: whether the ids fit the `duplicate` flag is not checked here,
// so callers must test each optional before use.
Result<CreateResp> read_create(std::string_view body) {
  LK_TRY(v, lk::json::parse_strict(body));
  LK_TRY(r, Record::open(v, "struct CreateResp", {"duplicate", "session_id", "upload_id", "chunk_bytes", "chunk_count"}));
  CreateResp c;
  LK_TRY(duplicate, r.boolean("duplicate"));
  LK_TRY(session, r.opt_text("session_id"));
  LK_TRY(upload, r.opt_text("upload_id"));
  LK_TRY(bytes, r.u64("chunk_bytes"));
  LK_TRY(count, r.u64("chunk_count"));
  c.duplicate = duplicate;
  c.session_id = std::move(session);
  c.upload_id = std::move(upload);
  c.chunk_bytes = bytes;
  c.chunk_count = count;
  return c;
}

Result<StatusResp> read_status(std::string_view body) {
  // `received` lists one number per chunk the server holds, and a large upload has as many
  // chunks as the server's chunk size makes: no budget of values fits every upload.
  LK_TRY(v, lk::json::parse_strict(body, lk::json::kNoValueLimit));
  LK_TRY(r, Record::open(v, "struct StatusResp",
                         {"received", "state", "session_id", "reason", "songs", "title", "duplicate", "updated", "message"}));
  StatusResp s;
  if (const Value* received = r.get("received")) {
    if (received->kind != Value::Kind::Array) return fail("invalid type for `received`, expected a sequence");
    // Numbers are kept in the order sent, repeats included: [2,0,2] is stored as 2, 0, 2. One
    // entry that is not an unsigned number fails the whole reply.
    for (const Value& n : received->items) {
      LK_TRY(chunk, lk::json::as_u64(n, "received"));
      s.received.push_back(chunk);
    }
  }
  LK_TRY(state, r.text("state"));
  LK_TRY(session, r.opt_text("session_id"));
  LK_TRY(reason, r.opt_text("reason"));
  LK_TRY(duplicate, r.boolean("duplicate"));
  LK_TRY(updated, r.boolean("updated"));
  s.state = std::move(state);
  s.session_id = std::move(session);
  s.reason = std::move(reason);
  // Songs, title and message are kept as JSON of whatever kind was sent, so none of them can cause
  // a type error; the caller has to check the kind. Repeated keys inside them are already reduced
  // to the later value.
  s.songs = any_value(r, "songs");
  s.title = any_value(r, "title");
  s.duplicate = duplicate;
  s.updated = updated;
  s.message = any_value(r, "message");
  return s;
}

#undef LK_TRY

}  // namespace lk::api
