// The service's client of the web service for one run of the main loop, with the device key
// kept current.
//
// `rotate-key` replaces `device.key` while the service runs, and the running service must go
// on with the new key instead of taking the server's refusal of the old one for a revocation.
// So before an HTTP 403 (Revoked) counts, `send` reads `device.key` again; when it holds a
// different key than the one in use, the signed-in client is rebuilt with it (a fresh login)
// and the request is sent once more, and whatever that answers counts. An unchanged or
// unreadable key leaves the refusal as it was.
//
// Thread-safety: shared by every task of the run; `current` and `send` may be called from any
// thread. A rebuild swaps the client under a mutex; requests in flight finish on the old one.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "runner/api/session.hpp"
#include "runner/upload/retries.hpp"

namespace lk::daemon {

class ServiceClient : public std::enable_shared_from_this<ServiceClient> {
 public:
  ServiceClient(api::ApiClient api, std::string device_id, state::DeviceKey key, std::filesystem::path key_path);

  // The unsigned client (server address, HTTP pool); never changes.
  const api::ApiClient& api() const { return api_; }
  // The signed-in client in use now.
  std::shared_ptr<api::DeviceClient> current() const;

  // `send_authenticated`, re-reading device.key before a refusal counts. Blocking.
  api::ApiResult<api::HttpResponse> send(const api::ApiRequest& request);
  // `send` as the upload worker takes it (keeps this client alive). Needs a shared owner.
  upload::RequestSender sender();

 private:
  // The client for a key read again from disk when it differs from the one in use.
  std::shared_ptr<api::DeviceClient> refreshed(const std::shared_ptr<api::DeviceClient>& used);

  api::ApiClient api_;
  std::string device_id_;
  std::filesystem::path key_path_;
  mutable std::mutex mu_;
  std::shared_ptr<api::DeviceClient> client_;
};

}  // namespace lk::daemon
