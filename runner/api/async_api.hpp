// Coroutine forms of the web-service calls, for the service's tasks.
//
// Each call runs its blocking counterpart (api.hpp, session.hpp) on the blocking pool. The
// session slot is entered through the client's one-permit gate first, so tasks that wait
// for a login in progress yield instead of holding a pool thread; the gate is never held
// while an authenticated request is in flight. A task cancelled while it waits for the gate
// leaves the slot as it was; once blocking work has started, the task waits for it to end.
// Work the blocking pool could not run comes back as Network "blocking work failed: ...".
//
// Thread-safety: as the blocking forms; any task on any thread.
#pragma once

#include <asio/awaitable.hpp>

#include "runner/api/session.hpp"

namespace lk::api {

asio::awaitable<ApiResult<std::string>> ensure_session_async(DeviceClient& client, bool force);
asio::awaitable<ApiResult<HttpResponse>> send_authenticated_async(DeviceClient& client, const ApiRequest& request);
asio::awaitable<ApiResult<lk::json::Value>> call_json_api_async(DeviceClient& client, const ApiRequest& request);
asio::awaitable<ApiResult<std::optional<Meta>>> get_server_meta_async(const ApiClient& client);
asio::awaitable<ApiResult<std::string>> download_checked_async(const ApiClient& client, std::string url,
                                                               std::uint64_t max_bytes);

}  // namespace lk::api
