// A real uploading process killed in the middle, then the upload run again.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>

#include "runner/state/keystore.hpp"
#include "runner/status/problems.hpp"
#include "runner/upload/upload_rig_testing.hpp"
#include "runner/upload/uploader.hpp"
#include "testing/async.hpp"

// Passed to posix_spawn so the child runs with the same environment as the test.
extern char** environ;

namespace lk::upload {
namespace {

using lk::testing::file_sha256;
using testing::LogCapture;
using testing::Rig;

TEST(Resume, KilledAfterTwoChunksResumesWithTheLastOne) {
  Rig rig;
  // 10 << 20 is 10 MiB, which the upload splits into three chunks, indexes 0, 1 and 2.
  const auto file = rig.make_file("take.dawproject", 10 << 20);
  const auto key_file = rig.dir / "device.key";
  ASSERT_TRUE(state::create_device_key_file(key_file, rig.key));

  std::atomic<pid_t> child{0};
  rig.uploads.on_chunk([&](const std::string&, std::uint64_t index) {
    // Indexes start at 0, so the kill lands on the second chunk. The check for a positive pid
    // matters because kill with pid 0 would signal the test's own process group.
    if (index == 1 && child.load() > 0) ::kill(child.load(), SIGKILL);
  });
  // Named strings keep the c_str pointers in args valid until the spawn.
  const std::string url = rig.service.url(), db = (rig.dir / "state.db").string(), path = file.string();
  const std::string kid = testing::kDeviceId, kf = key_file.string();
  const char* args[] = {LK_UPLOAD_CHILD, url.c_str(), kid.c_str(), kf.c_str(), db.c_str(), path.c_str(), nullptr};
  pid_t pid = 0;
  // The pid is known before the first chunk can arrive: the child signs in first.
  ASSERT_EQ(::posix_spawn(&pid, LK_UPLOAD_CHILD, nullptr, nullptr, const_cast<char**>(args), environ), 0);
  child = pid;
  int wstatus = 0;
  ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
  // A normal exit would mean the child ended by itself, and the resume below would prove nothing.
  ASSERT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGKILL) << wstatus;
  EXPECT_EQ(rig.uploads.upload("up1")->chunk_puts, (std::vector<std::uint64_t>{0, 1}));
  // SIGKILL leaves no chance to clean up, so the row still says "uploading" when the second run
  // starts from it.
  EXPECT_EQ(rig.row(path)->status, "uploading");

  LogCapture log;
  auto got = lk::testing::run_async(upload_recording(rig.context(), *stat_upload_item(file)));
  ASSERT_TRUE(got) << status::fmt_upload_stop(got.error());
  EXPECT_TRUE(log.contains("resuming upload (2 chunks already on server)"));
  auto up = *rig.uploads.upload("up1");
  EXPECT_EQ(up.chunk_puts, (std::vector<std::uint64_t>{0, 1, 2}));  // only the remaining chunk
  // One create request across both runs shows that the second run continued the existing upload.
  EXPECT_EQ(rig.service.count("POST", "/api/v1/uploads"), 1u);
  EXPECT_EQ(file_sha256(up.assembled), file_sha256(file));
  EXPECT_EQ(rig.row(path)->status, "done");
}

}  // namespace
}  // namespace lk::upload
