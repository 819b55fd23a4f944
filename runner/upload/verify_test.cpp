// The uploader against a service that verifies what it assembled: wrong bytes never end as
// done, a restarted service keeps earlier uploads apart, and a file rewritten in place with
// its size and time restored is sent again whole instead of failing for good.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "runner/status/problems.hpp"
#include "runner/status/status.hpp"
#include "runner/upload/upload_rig_testing.hpp"
#include "runner/upload/uploader.hpp"
#include "testing/async.hpp"
#include "testing/hermetic.hpp"

namespace lk::upload {
namespace {

namespace fs = std::filesystem;
using lk::testing::Fault;
using lk::testing::file_sha256;
using lk::testing::run_async;
using testing::Rig;

constexpr std::uint64_t kVerifyMiB = 1 << 20;

UploadResult<UploadOutcome> verify_upload(const UploadContext& ctx, const UploadItem& item) {
  return run_async(upload_recording(ctx, item));
}

std::string bytes_of(const fs::path& p, std::uint64_t offset, std::uint64_t length) {
  std::ifstream in(p, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::string out(length, '\0');
  in.read(out.data(), static_cast<std::streamsize>(length));
  out.resize(static_cast<std::size_t>(in.gcount()));
  return out;
}

TEST(VerifyingService, WrongBytesEndInTheFailedIngestStateNeverDone) {
  Rig rig;
  const auto file = rig.make_file("take.dawproject", 10 * kVerifyMiB);
  rig.uploads.mangle_next_chunk();
  auto got = verify_upload(rig.context(), *stat_upload_item(file));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), UploadError::failed("server rejected the upload: sha256 mismatch"));
  auto up = *rig.uploads.upload("up1");
  EXPECT_TRUE(up.completed);
  EXPECT_FALSE(up.verified);
  EXPECT_NE(rig.row(file.string())->status, "done");
}

TEST(VerifyingService, ARestartedServiceKeepsEveryEarlierUpload) {
  Rig rig;
  const auto first = rig.make_file("first.dawproject", 10 * kVerifyMiB, 1);
  // The first upload stops after its first chunk: the row keeps "up1" for a resume.
  rig.service.inject("PUT", "/api/v1/uploads/up1/chunks/1", Fault{.status = 400, .body = std::string("{}")});
  ASSERT_FALSE(verify_upload(rig.context(), *stat_upload_item(first)));
  ASSERT_EQ(rig.row(first.string())->upload_id, "up1");

  // The service comes back on the same store and serves another file first.
  lk::testing::FakeService again;
  lk::testing::FakeUploads again_uploads(again, rig.dir / "server");
  again.register_device(testing::kDeviceId, rig.key.public_key());
  auto ctx = rig.context();
  ctx.send = device_sender(
      std::make_shared<api::DeviceClient>(std::move(*api::new_api_client(again.url())), testing::kDeviceId, rig.key));
  const auto second = rig.make_file("second.dawproject", 5 * kVerifyMiB, 2);
  auto got = verify_upload(ctx, *stat_upload_item(second));
  ASSERT_TRUE(got) << status::fmt_upload_stop(got.error());
  EXPECT_EQ(*got, UploadOutcome::done("session-up2", std::nullopt, std::nullopt));
  // The earlier upload's bytes were not truncated or overwritten.
  EXPECT_EQ(bytes_of(rig.dir / "server" / "up1.bin", 0, 4 * kVerifyMiB), bytes_of(first, 0, 4 * kVerifyMiB));

  // Resuming "up1" finds no such upload on the restarted service and starts a fresh one.
  got = verify_upload(ctx, *stat_upload_item(first));
  ASSERT_TRUE(got) << status::fmt_upload_stop(got.error());
  EXPECT_EQ(*got, UploadOutcome::done("session-up3", std::nullopt, std::nullopt));
  EXPECT_EQ(file_sha256(again_uploads.upload("up3")->assembled), file_sha256(first));
}

TEST(VerifyingService, FileRewrittenWithItsSizeAndTimeKeptIsSentAgain) {
  Rig rig;
  const auto file = rig.make_file("take.dawproject", 10 * kVerifyMiB);
  struct stat before{};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  // After the first chunk is stored, bytes of the third (not yet sent) change in place and the
  // modification time is set back, as some copy tools do.
  bool rewritten = false;
  rig.uploads.on_chunk([&](const std::string& id, std::uint64_t index) {
    if (id != "up1" || index != 0 || rewritten) return;
    rewritten = true;
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "rewritten", 9, 9 * kVerifyMiB), 9);
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::futimens(fd, times), 0);
    ::close(fd);
  });
  const auto item = *stat_upload_item(file);

  auto got = verify_upload(rig.context(), item);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), UploadError::gave_up(kFileChanged));
  EXPECT_EQ(rig.service.count("POST", "/api/v1/uploads/up1/complete"), 0u);
  EXPECT_EQ(rig.uploads.upload("up1")->chunk_puts, (std::vector<std::uint64_t>{0, 1}));  // never the rewritten one
  auto row = *rig.row(file.string());
  EXPECT_FALSE(row.sha256);
  EXPECT_FALSE(row.upload_id);

  got = verify_upload(rig.context(), item);
  ASSERT_TRUE(got) << status::fmt_upload_stop(got.error());
  EXPECT_EQ(*got, UploadOutcome::done("session-up2", std::nullopt, std::nullopt));
  EXPECT_EQ(file_sha256(rig.uploads.upload("up2")->assembled), file_sha256(file));
  EXPECT_EQ(rig.row(file.string())->sha256, file_sha256(file));
}

// A resume hashes the whole local file again (the chunks the server holds included) against
// the stored hash, but sends only the missing chunks.
TEST(VerifyingService, AResumeHashesHeldChunksWithoutSendingThem) {
  Rig rig;
  const auto file = rig.make_file("take.dawproject", 10 * kVerifyMiB);
  rig.service.inject("PUT", "/api/v1/uploads/up1/chunks/2", Fault{.status = 400, .body = std::string("{}")});
  ASSERT_FALSE(verify_upload(rig.context(), *stat_upload_item(file)));
  auto got = verify_upload(rig.context(), *stat_upload_item(file));
  ASSERT_TRUE(got) << status::fmt_upload_stop(got.error());
  EXPECT_EQ(*got, UploadOutcome::done("session-up1", std::nullopt, std::nullopt));
  EXPECT_EQ(rig.uploads.upload("up1")->chunk_puts, (std::vector<std::uint64_t>{0, 1, 2}));
  EXPECT_TRUE(rig.uploads.upload("up1")->verified);
}

// The server's plan cuts the file into chunks other than those of the first hash (1 MiB
// against 4 MiB): the chunks are checked against a second pass over the file, and a rewrite
// after the first chunk still stops the upload before the rewritten chunk goes out.
TEST(VerifyingService, APlanOfOtherChunksIsCheckedAsClosely) {
  Rig rig;
  rig.uploads.set_chunk_bytes(kVerifyMiB);
  const auto file = rig.make_file("take.dawproject", 10 * kVerifyMiB);
  auto got = verify_upload(rig.context(), *stat_upload_item(file));
  ASSERT_TRUE(got) << status::fmt_upload_stop(got.error());
  EXPECT_EQ(rig.uploads.upload("up1")->chunk_puts.size(), 10u);
  EXPECT_TRUE(rig.uploads.upload("up1")->verified);

  const auto other = rig.make_file("other.dawproject", 10 * kVerifyMiB, 2);
  struct stat before{};
  ASSERT_EQ(::stat(other.c_str(), &before), 0);
  bool rewritten = false;
  rig.uploads.on_chunk([&](const std::string& id, std::uint64_t index) {
    if (id != "up2" || index != 0 || rewritten) return;
    rewritten = true;
    const int fd = ::open(other.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "rewritten", 9, 9 * kVerifyMiB), 9);
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::futimens(fd, times), 0);
    ::close(fd);
  });
  got = verify_upload(rig.context(), *stat_upload_item(other));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), UploadError::gave_up(kFileChanged));
  EXPECT_EQ(rig.service.count("POST", "/api/v1/uploads/up2/complete"), 0u);
  const auto puts = rig.uploads.upload("up2")->chunk_puts;
  EXPECT_EQ(std::count(puts.begin(), puts.end(), 9u), 0) << "the rewritten chunk went out";
}

}  // namespace
}  // namespace lk::upload
