#include "runner/api/async_api.hpp"

#include "common/async/blocking.hpp"
#include "common/async/select.hpp"

// g++ 12 destroys temporaries inside a co_await expression twice, so every job below is a
// named local before it is awaited, and no init-capture moves a coroutine parameter.

namespace lk::api {
namespace {

// Runs a blocking web-service call on the pool and unwraps the pool's own failure.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> on_pool(F f) {
  auto out = co_await lk::async::run_blocking(std::move(f));
  if (!out) co_return std::unexpected(ApiError{NetworkError{out.error().to_string()}});
  co_return std::move(*out);
}

}  // namespace

asio::awaitable<ApiResult<std::string>> ensure_session_async(DeviceClient& client, bool force) {
  auto permit = co_await lk::async::acquire(client.login_gate());
  (void)permit;  // held until the login is over
  auto job = [&client, force] { return ensure_session(client, force); };
  auto token = co_await on_pool(job);
  co_return token;
}

asio::awaitable<ApiResult<HttpResponse>> send_authenticated_async(DeviceClient& client, const ApiRequest& request) {
  auto token = co_await ensure_session_async(client, false);
  if (!token) co_return std::unexpected(std::move(token.error()));
  auto first = [&client, &request, t = *token] { return send_checked(client.api(), request, t); };
  auto response = co_await on_pool(first);
  if (!response) co_return response;
  if (response->status == 401) {
    auto renewed = co_await ensure_session_async(client, true);
    if (!renewed) co_return std::unexpected(std::move(renewed.error()));
    auto again = [&client, &request, t = *renewed] { return send_checked(client.api(), request, t); };
    response = co_await on_pool(again);
    if (!response) co_return response;
  }
  co_return decode_api_error(std::move(*response));
}

asio::awaitable<ApiResult<lk::json::Value>> call_json_api_async(DeviceClient& client, const ApiRequest& request) {
  auto response = co_await send_authenticated_async(client, request);
  if (!response) co_return std::unexpected(std::move(response.error()));
  co_return read_reply<lk::json::Value>(*response, [](std::string_view body) { return lk::json::parse_strict(body); });
}

asio::awaitable<ApiResult<std::optional<Meta>>> get_server_meta_async(const ApiClient& client) {
  auto job = [&client] { return get_server_meta(client); };
  auto meta = co_await on_pool(job);
  co_return meta;
}

asio::awaitable<ApiResult<std::string>> download_checked_async(const ApiClient& client, std::string url,
                                                               std::uint64_t max_bytes) {
  const std::string target = url;
  auto job = [&client, target, max_bytes] { return download_checked(client, target, max_bytes); };
  auto data = co_await on_pool(job);
  co_return data;
}

}  // namespace lk::api
