// Test helper program: uploads one .dawproject file to a (fake) web service with the pipeline
// of this folder, so a test can kill a real uploading process and run the upload again.
//
// usage: upload_child_testing <server url> <device id> <device key file> <state db> <file>
// Exit status 0 when the upload ended with an outcome, 1 otherwise.
#include <cstdio>

#include "runner/api/session.hpp"
#include "runner/state/keystore.hpp"
#include "runner/status/problems.hpp"
#include "runner/status/status.hpp"
#include "runner/upload/uploader.hpp"
#include "testing/async.hpp"

int main(int argc, char** argv) {
  using namespace lk;
  if (argc != 6) return 2;
  auto key = state::load_device_key(argv[3]);
  auto api = api::new_api_client(argv[1]);
  auto db = state::open_state_db(argv[4]);
  if (!key || !api || !db) return 2;
  auto stop = async::make_stop_signal();
  upload::UploadContext ctx(stop.receiver);
  ctx.send = upload::device_sender(std::make_shared<api::DeviceClient>(std::move(*api), argv[2], *key));
  ctx.db = *db;
  ctx.hub = status::new_status_hub(argv[1]);
  auto item = upload::stat_upload_item(argv[5]);
  if (!item) return 1;
  auto got = lk::testing::run_async(upload::upload_recording(ctx, *item));
  if (!got) {
    std::fprintf(stderr, "%s\n", status::fmt_upload_stop(got.error()).c_str());
    return 1;
  }
  return 0;
}
