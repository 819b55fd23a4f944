/*
 * Sorts HTTP replies into success or an error kind by their status, and turns errors of every kind
 * into display text. decode_api_error itself produces only the Status, Revoked and UpdateRequired
 * kinds; the others are built by its callers or elsewhere and meet this code when fmt_api_error or
 * to_error renders them.
 */
#include "runner/api/api_error.hpp"

#include "common/json/json.hpp"
#include "common/text/utf8.hpp"

namespace lk::api {

std::string first_chars(std::string_view s, std::size_t n) {
  // Repairing the text before counting means the cut never splits a character: with n = 2, "é1x"
  // stops at byte 3 and gives "é1".
  const std::string text = lk::text::lossy_utf8(s);
  std::size_t i = 0;
  for (std::size_t count = 0; count < n && i < text.size(); ++count) lk::text::next_scalar(text, i);
  return text.substr(0, i);
}

std::string setup_link_error_text(std::uint16_t code, std::string_view error, const std::optional<std::string>& message) {
  std::optional<std::string> msg;
  if (message) {
    // A message of white space alone counts as none, so the fallback sentences apply.
    auto trimmed = lk::text::trim_white_space(*message);
    if (!trimmed.empty()) msg = std::string(trimmed);
  }
  // The server's sentence wins for plan_limit and for unknown error words; rate_limited and
  // token_invalid ignore it.
  if (error == "plan_limit")
    return msg ? *msg : "The band has reached its limit of computers. Remove one on the Devices page, then try again.";
  if (error == "rate_limited") return "Too many attempts. Wait a few minutes, then try again.";
  if (error == "token_invalid")
    return "This setup link has expired or was already used. Ask the band admin for a new one (Devices page, "
           "\"Set up a rehearsal computer\").";
  if (msg) return *msg;
  return "The server refused the setup link (HTTP " + std::to_string(code) + ").";
}

std::string fmt_api_error(const ApiError& e) {
  struct Visitor {
    std::string operator()(const NetworkError& n) const { return "network error: " + n.text; }
    std::string operator()(const StatusError& s) const {
      return "server returned HTTP " + std::to_string(s.code) + ": " + s.body;
    }
    std::string operator()(const RevokedError&) const { return "device revoked or key replaced (HTTP 403)"; }
    std::string operator()(const ProtocolError& p) const { return "unexpected server response: " + p.text; }
    std::string operator()(const UpdateRequiredError& u) const {
      // Without a version the text reads "(minimum newer)". The error's own message is not part of
      // this text.
      return "this runner is too old for the server (minimum " + u.min_version.value_or("newer") + ")";
    }
    std::string operator()(const TokenError& t) const { return setup_link_error_text(t.code, t.error, t.message); }
  };
  // The visitor needs an overload for each kind in the variant, so a new kind does not compile
  // until it has a text here.
  return std::visit(Visitor{}, e.detail);
}

Error to_error(const ApiError& e) { return Error(fmt_api_error(e)); }

namespace {

// A JSON text member of `obj`, trimmed, when it is a text that is not empty after trimming.
std::optional<std::string> trimmed_text_member(const lk::json::Value& obj, std::string_view key) {
  // The body may be valid JSON yet not an object, such as an array, which has no members to look
  // up.
  if (obj.kind != lk::json::Value::Kind::Object) return std::nullopt;
  const lk::json::Value* v = obj.find(key);
  if (!v || v->kind != lk::json::Value::Kind::String) return std::nullopt;
  auto trimmed = lk::text::trim_white_space(v->string);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

ApiResult<HttpResponse> decode_api_error(HttpResponse response) {
  const std::uint16_t code = response.status;
  // Success is decided by the status alone; body_error, if set, travels on with the response.
  if (code >= 200 && code <= 299) return response;
  if (code == 403) return api_fail(RevokedError{});
  const std::string text = response.body_error ? std::string() : lk::text::lossy_utf8(response.body);
  if (code == 402 || code == 413) return api_fail(StatusError{code, first_chars(text, 2000)});
  if (code == 426) {
    // The defaults stand unless the body replaces them one by one: {"min_version": " 0.4 "} gives
    // version "0.4" with the default message, and a body that is not strict JSON changes neither.
    UpdateRequiredError u{std::string(kDefaultUpdateMessage), std::nullopt};
    if (auto parsed = lk::json::parse_strict(text)) {
      if (auto m = trimmed_text_member(*parsed, "message")) u.message = *m;
      u.min_version = trimmed_text_member(*parsed, "min_version");
    }
    return api_fail(std::move(u));
  }
  // The code is kept along with the text because callers branch on it, as get_server_meta does for
  // 404.
  return api_fail(StatusError{code, first_chars(text, 200)});
}

}  // namespace lk::api
