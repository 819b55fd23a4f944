#include "runner/api/async_api.hpp"

#include <gtest/gtest.h>

#include <asio/this_coro.hpp>

#include "common/async/select.hpp"
#include "common/async/task.hpp"
#include "testing/async.hpp"
#include "testing/fake_service.hpp"

namespace lk::api {
namespace {

using lk::testing::Fault;
using lk::testing::FakeService;
using lk::testing::LoggedRequest;
using lk::testing::Reply;

constexpr const char* kAsyncDeviceId = "00112233445566778899aabbccddeeff";

struct AsyncFixture {
  FakeService svc;
  lk::state::DeviceKey key = *lk::state::generate_device_key();
  std::unique_ptr<DeviceClient> client;
  AsyncFixture() {
    svc.register_device(kAsyncDeviceId, key.public_key());
    svc.route_authed("GET", "/api/v1/band/pending-joins", [](const LoggedRequest&) { return Reply::json(R"({"count":2})"); });
    client = std::make_unique<DeviceClient>(*new_api_client(svc.url()), kAsyncDeviceId, key);
  }
};

TEST(AsyncApi, TenConcurrentTasksShareOneLogin) {
  AsyncFixture f;
  f.svc.inject("POST", "/api/v1/runner/challenge", Fault{.delay = std::chrono::milliseconds(200)});
  auto body = [](DeviceClient& client) -> asio::awaitable<std::vector<std::string>> {
    auto ex = co_await asio::this_coro::executor;
    const ApiRequest req = new_api_request("GET", "/api/v1/band/pending-joins");
    std::vector<lk::async::JoinHandle<ApiResult<lk::json::Value>>> tasks;
    for (int i = 0; i < 10; ++i) tasks.push_back(lk::async::spawn(ex, call_json_api_async(client, req)));
    std::vector<std::string> results;
    for (auto& t : tasks) {
      auto outcome = co_await lk::async::recv(t.receiver());
      if (!outcome || !outcome->value)
        results.push_back("task failed");
      else if (!*outcome->value)
        results.push_back(fmt_api_error(outcome->value->error()));
      else
        results.push_back("ok");
    }
    co_return results;
  };
  EXPECT_EQ(lk::testing::run_async(body(*f.client), 3), std::vector<std::string>(10, "ok"));
  EXPECT_EQ(f.svc.count("POST", "/api/v1/runner/challenge"), 1u);
  EXPECT_EQ(f.svc.count("POST", "/api/v1/runner/session"), 1u);
  EXPECT_EQ(f.svc.count("GET", "/api/v1/band/pending-joins"), 10u);
}

TEST(AsyncApi, UnauthorizedIsRepeatedOnceAfterANewLogin) {
  AsyncFixture f;
  f.svc.inject("GET", "/api/v1/band/pending-joins", Fault{.status = 401});
  auto body = [](DeviceClient& client) -> asio::awaitable<ApiResult<HttpResponse>> {
    const ApiRequest req = new_api_request("GET", "/api/v1/band/pending-joins");
    auto r = co_await send_authenticated_async(client, req);
    co_return r;
  };
  auto r = lk::testing::run_async(body(*f.client), 2);
  ASSERT_TRUE(r) << fmt_api_error(r.error());
  EXPECT_EQ(r->body, R"({"count":2})");
  EXPECT_EQ(f.svc.count("GET", "/api/v1/band/pending-joins"), 2u);
  EXPECT_EQ(f.svc.count("POST", "/api/v1/runner/session"), 2u);
}

TEST(AsyncApi, ServerMetaAndDownload) {
  AsyncFixture f;
  f.svc.route("GET", "/api/v1/meta", [](const LoggedRequest&) { return Reply::json("not found", 404); });
  f.svc.route("GET", "/file", [](const LoggedRequest&) { return Reply::json("12345"); });
  auto body = [](const ApiClient& api, std::string file) -> asio::awaitable<std::pair<bool, std::string>> {
    auto meta = co_await get_server_meta_async(api);
    auto data = co_await download_checked_async(api, file, 4);
    co_return std::make_pair(meta && !*meta, data ? std::string("ok") : fmt_api_error(data.error()));
  };
  auto [no_meta, download] = lk::testing::run_async(body(f.client->api(), f.svc.url() + "/file"));
  EXPECT_TRUE(no_meta);
  EXPECT_EQ(download, "unexpected server response: download is larger than 4 bytes");
}

}  // namespace
}  // namespace lk::api
