/*
 * Polls the server for the share link and mirrors the answer into the hub, the only place it is
 * kept between cycles. A definite answer sets or clears the link and ends the cycle with Period;
 * an unclear one leaves it alone and ends with Retry.
 */
#include "runner/daemon/share.hpp"

#include <spdlog/spdlog.h>

#include "common/text/utf8.hpp"
#include "runner/api/async_api.hpp"
#include "runner/api/replies.hpp"
#include "runner/status/status.hpp"

namespace lk::daemon {
namespace {

spdlog::logger& share_log() {
  static const std::shared_ptr<spdlog::logger> log = report_log(kShareTarget);
  return *log;
}

asio::awaitable<CycleEnd> share_link_cycle(ReportInputs& in) {
  const auto listed = in.hub->has_server_capability("share_link");
  // Tests for an unknown capability first, since the next check dereferences the optional.
  if (!listed) co_return CycleEnd::Retry;
  if (!*listed) {
    in.hub->set_share(std::nullopt);
    co_return CycleEnd::Period;
  }
  const std::shared_ptr<api::DeviceClient> client = in.client();
  const api::ApiRequest request = api::new_api_request("GET", kShareLinkPath);
  auto response = co_await api::send_authenticated_async(*client, request);
  const api::ApiResult<api::ShareLink> link = read_report_reply(response, api::read_share_link);
  if (link) {
    // Trimming serves only this test: a url of two spaces clears the link, while " x " is stored
    // with its spaces.
    if (text::trim_white_space(link->url).empty()) {
      in.hub->set_share(std::nullopt);
    } else {
      in.hub->set_share(status::ShareInfo{link->url, link->text});
    }
    co_return CycleEnd::Period;
  }
  // A 404 counts as an answer, not a failure, so the old link goes.
  if (is_http_status(link.error(), 404)) {
    in.hub->set_share(std::nullopt);
    co_return CycleEnd::Period;
  }
  share_log().debug("share link check failed: {}", api::fmt_api_error(link.error()));
  co_return CycleEnd::Retry;
}

}  // namespace

asio::awaitable<void> check_share_link(async::Clock::duration period, ReportInputs in) {
  for (;;) {
    const CycleEnd end = co_await share_link_cycle(in);
    const bool again = co_await wait_for_next_cycle(end, period, in);
    if (!again) co_return;
  }
}

}  // namespace lk::daemon
