#include "runner/cli/rotate_key.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <system_error>

#include "common/async/blocking.hpp"
#include "common/codec/base64.hpp"
#include "common/text/utf8.hpp"
#include "runner/api/session.hpp"
#include "runner/state/canon.hpp"
#include "runner/state/config.hpp"
#include "runner/state/device.hpp"
#include "runner/state/keystore.hpp"

namespace lk::cli {
namespace {

namespace fs = std::filesystem;

// How a rotation that reached the server's side ended when it did not succeed.
enum class Outcome {
  Refused,  // nothing reached the server, or it said no: the new key is of no use
  Unknown,  // the rotate request may have been applied: the new key must be kept
};

struct Failure {
  Outcome outcome;
  api::ApiError error;
};

api::ApiError protocol(const Error& e) { return api::ApiError{api::ProtocolError{e.outermost()}}; }

// A reply that settles nothing: the server may or may not have stored the new key.
bool unclear(const api::HttpResponse& reply) { return reply.status >= 500; }

std::expected<void, Failure> refused(api::ApiError e) { return std::unexpected(Failure{Outcome::Refused, std::move(e)}); }
std::expected<void, Failure> unknown(api::ApiError e) { return std::unexpected(Failure{Outcome::Unknown, std::move(e)}); }

// Steps from the challenge to the server's answer on the rotate request.
std::expected<void, Failure> ask_server(api::DeviceClient& client, const state::DeviceKey& next) {
  auto challenge = api::request_challenge(client);
  if (!challenge) return refused(std::move(challenge.error()));
  auto nonce = state::decode_nonce(challenge->nonce);
  if (!nonce) return refused(protocol(nonce.error()));
  auto device_id = state::decode_device_id(client.device_id());
  if (!device_id) return refused(protocol(device_id.error()));
  auto message = state::rotation_message(client.api().host, *nonce, *device_id, next.public_key());
  if (!message) return refused(protocol(message.error()));
  const auto sig_old = client.device_key().sign(*message);
  const auto sig_new = next.sign(*message);
  const nlohmann::json body = {
      {"device_id", client.device_id()},
      {"nonce", challenge->nonce},
      {"new_pubkey", codec::base64_encode(next.public_key())},
      {"sig_old", codec::base64_encode(sig_old)},
      {"sig_new", codec::base64_encode(sig_new)},
  };
  const api::ApiRequest request = api::with_json_body(api::new_api_request("POST", std::string(kRotatePath)), body);

  // The resend after a 401 is done here step by step: a failed re-login means the rotate
  // request was refused, while a failed resend may have reached the server.
  auto token = api::ensure_session(client, false);
  if (!token) return refused(std::move(token.error()));
  auto reply = api::send_checked(client.api(), request, *token);
  if (!reply) return unknown(std::move(reply.error()));
  if (reply->status == 401) {
    auto renewed = api::ensure_session(client, true);
    if (!renewed) return refused(std::move(renewed.error()));
    reply = api::send_checked(client.api(), request, *renewed);
    if (!reply) return unknown(std::move(reply.error()));
  }
  const bool settled = !unclear(*reply);
  auto checked = api::decode_api_error(std::move(*reply));
  if (checked) return {};
  if (!settled) return unknown(std::move(checked.error()));
  return refused(std::move(checked.error()));
}

}  // namespace

Result<int> rotate_device_key_blocking(const state::RunnerDirs& dirs, std::FILE* out, const api::ClientOptions& options) {
  auto device = state::load_device_state(state::device_state_path(dirs));
  if (!device) return fail(std::move(device.error()));
  if (!*device || !(*device)->paired) return fail("not paired");
  const state::DeviceState& paired = **device;
  if (auto reason = state::refusal_reason(paired)) return fail("cannot rotate: " + *reason);

  auto config = state::load_runner_config(state::runner_config_path(dirs));
  if (!config) return fail(std::move(config.error()));
  const fs::path key_path = state::device_key_path(dirs);
  auto old_key = state::load_device_key(key_path);
  if (!old_key) return fail(std::move(old_key.error()));

  const fs::path next_path = key_path.parent_path() / kNextKeyName;
  std::error_code ec;
  const auto side = fs::symlink_status(next_path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return fail(Error::from(ec).context(path_context("checking {}", next_path)));
  }
  if (side.type() != fs::file_type::not_found) {
    return fail(text::path_lossy(next_path) +
                " exists: a previous rotation may have been interrupted. If `larkspire status` works, delete it; if "
                "the server rejects the current key, move it to device.key");
  }
  auto next = state::generate_device_key();
  if (!next) return fail(std::move(next.error()));
  if (auto written = state::replace_device_key(next_path, *next); !written) return fail(std::move(written.error()));

  const std::string server = config->server.value_or(paired.server);
  // A client that cannot be built leaves the side file, as a crash here would.
  auto api_client = api::new_api_client(server, options);
  if (!api_client) return fail(std::move(api_client.error()));
  api::DeviceClient client(std::move(*api_client), paired.device_id, std::move(*old_key));

  auto asked = ask_server(client, *next);
  if (!asked) {
    const std::string text = api::fmt_api_error(asked.error().error);
    if (asked.error().outcome == Outcome::Unknown) {
      return fail(Error(text).context("rotation outcome unknown; the new key stays in " + text::path_lossy(next_path)));
    }
    fs::remove(next_path, ec);  // a side file that cannot be deleted is caught by the next run
    return fail(Error(text).context("rotation failed, old key kept"));
  }
  // The server now knows only the new key; it is still in the side file if this fails.
  fs::rename(next_path, key_path, ec);
  if (ec) {
    return fail(Error::os(ec.value())
                    .context("replacing " + text::path_lossy(key_path) + " with " + text::path_lossy(next_path)));
  }
  std::fputs("Key rotated.\n", out);
  return 0;
}

asio::awaitable<Result<int>> rotate_device_key(const state::RunnerDirs& dirs, std::FILE* out) {
  auto work = [&dirs, out] { return rotate_device_key_blocking(dirs, out); };
  auto r = co_await async::run_blocking(std::move(work));
  co_return r;
}

}  // namespace lk::cli
