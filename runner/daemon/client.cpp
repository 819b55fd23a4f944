/*
 * Each request goes out on the client held at that moment. If the answer is a revocation, `send`
 * hands that same client to `refreshed`, which compares it with the current one, then compares
 * public keys, to find a client worth retrying with. Null means there is none, and the first
 * answer stands.
 */
#include "runner/daemon/client.hpp"

#include <algorithm>
#include <variant>

#include "runner/state/keystore.hpp"

namespace lk::daemon {

ServiceClient::ServiceClient(api::ApiClient api, std::string device_id, state::DeviceKey key,
                             std::filesystem::path key_path)
    : api_(std::move(api)), device_id_(std::move(device_id)), key_path_(std::move(key_path)),
      client_(std::make_shared<api::DeviceClient>(api_, device_id_, std::move(key))) {}

std::shared_ptr<api::DeviceClient> ServiceClient::current() const {
  std::lock_guard lock(mu_);
  return client_;
}

std::shared_ptr<api::DeviceClient> ServiceClient::refreshed(const std::shared_ptr<api::DeviceClient>& used) {
  // Read before locking, so disk work does not hold up `current`.
  auto key = state::load_device_key(key_path_);
  if (!key) return nullptr;
  std::lock_guard lock(mu_);
  if (client_ != used) return client_;  // another request already changed over
  const auto& old_pub = used->device_key().public_key();
  const auto& new_pub = key->public_key();
  if (std::equal(old_pub.begin(), old_pub.end(), new_pub.begin(), new_pub.end())) return nullptr;
  client_ = std::make_shared<api::DeviceClient>(api_, device_id_, std::move(*key));
  return client_;
}

api::ApiResult<api::HttpResponse> ServiceClient::send(const api::ApiRequest& request) {
  auto client = current();
  auto reply = api::send_authenticated(*client, request);
  if (reply || !reply.error().is<api::RevokedError>()) return reply;
  auto fresh = refreshed(client);
  if (!fresh) return reply;
  return api::send_authenticated(*fresh, request);
}

upload::RequestSender ServiceClient::sender() {
  return [self = shared_from_this()](const api::ApiRequest& request) { return self->send(request); };
}

}  // namespace lk::daemon
