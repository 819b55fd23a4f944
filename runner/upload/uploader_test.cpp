/*
 * Runs `upload_recording` end to end against the fake service of a `Rig` and checks what it leaves
 * behind, beside one direct check of the id rule. An upload test makes a file, turns it into an
 * item and calls `upload`, which blocks until the coroutine has ended; only then does it compare
 * the result, the logged requests, the database row and the hub's last record. State that an
 * earlier run would have left is written into the row before the call, and server answers are
 * scripted before it too. Tests of waiting and pausing need a second thread beside the blocked
 * call, to move a `ManualClock` or raise the stop signal.
 */
#include "runner/upload/uploader.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "runner/status/problems.hpp"
#include "runner/status/status.hpp"
#include "runner/upload/upload_rig_testing.hpp"
#include "testing/async.hpp"

namespace lk::upload {
namespace {

namespace fs = std::filesystem;
using lk::testing::Fault;
using lk::testing::file_sha256;
using lk::testing::LoggedRequest;
using lk::testing::Reply;
using lk::testing::run_async;
using testing::LogCapture;
using testing::Rig;

constexpr std::uint64_t kMiB = 1 << 20;

// `run_async` returns only when its io_context has no work left, so tasks the upload started there
// are over before a test looks at the row or the request log.
UploadResult<UploadOutcome> upload(const UploadContext& ctx, const UploadItem& item) {
  return run_async(upload_recording(ctx, item));
}

// The result is dereferenced unchecked, so the file must exist already. Size and stamp are those
// at the time of the call, so write the file first.
UploadItem file_item(const fs::path& p) { return *stat_upload_item(p); }

// The file is 10 MiB and the service hands out 4 MiB chunks, so the plan is 4 + 4 + 2 MiB: indexes
// 0, 1 and 2, with a short last chunk.
TEST(Uploader, FreshUploadSendsCheckedChunksAndEndsDone) {
  Rig rig;
  const auto file = rig.make_file("take.dawproject", 10 * kMiB);
  const std::string digest = file_sha256(file);
  LogCapture log;
  auto got = upload(rig.context(), file_item(file));
  // The streamed text is evaluated only when the assertion fails, so `got.error()` is not touched
  // on success.
  ASSERT_TRUE(got) << status::fmt_upload_stop(got.error());
  EXPECT_EQ(*got, UploadOutcome::done("session-up1", std::nullopt, std::nullopt));
  auto up = *rig.uploads.upload("up1");
  EXPECT_EQ(up.chunk_puts, (std::vector<std::uint64_t>{0, 1, 2}));
  EXPECT_EQ(file_sha256(up.assembled), digest);
  auto body = nlohmann::json::parse(up.create_body);
  // Compared as text, not as parsed JSON: nlohmann's default object sorts its keys and `dump()`
  // adds no spaces, so the request must have sorted keys and compact form as well.
  EXPECT_EQ(up.create_body, nlohmann::json({{"display_name", "take.dawproject"}, {"kind", "dawproject"},
                                            {"sha256", digest}, {"size", 10 * kMiB}}).dump());
  // Index 2 is the last chunk: 10 MiB less two chunks of 4 MiB leaves 2 MiB, the 2097152 bytes of
  // the log line below.
  const auto puts = rig.service.requests_to("PUT", "/api/v1/uploads/up1/chunks/2");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].body.size(), 2 * kMiB);
  EXPECT_EQ(puts[0].header("Content-Type"), "application/octet-stream");
  auto row = *rig.row(file.string());
  EXPECT_EQ(row.status, "done");
  EXPECT_EQ(row.session_id, "session-up1");
  EXPECT_EQ(row.sha256, digest);
  EXPECT_TRUE(log.contains("uploaded chunk 3/3 (2097152 bytes)"));
  EXPECT_TRUE(log.contains("upload complete, waiting for server verification"));
  EXPECT_EQ(rig.hub->get_snapshot().last->outcome, "done");

  // Done already: nothing more happens.
  const auto before = rig.service.requests().size();
  // A new item for the same path finds the row already `done`; the unchanged request count shows
  // that not even a status request went out.
  EXPECT_EQ(*upload(rig.context(), file_item(file)), UploadOutcome::skipped());
  EXPECT_EQ(rig.service.requests().size(), before);
}

// Both files get the same size and the same last argument, which gives them equal content, while
// their different directories give them separate rows.
TEST(Uploader, ContentSentBeforeMakesNoRequest) {
  Rig rig;
  const auto first = rig.make_file("a/take.dawproject", 3000, 7);
  const auto second = rig.make_file("b/take.dawproject", 3000, 7);
  ASSERT_TRUE(upload(rig.context(), file_item(first)));
  // Counted after the first upload, so that only requests of the second one could change the
  // number.
  const auto before = rig.service.requests().size();
  LogCapture log;
  auto target = rig.dir / "sent";
  auto ctx = rig.context();
  // Set only on the context of the second upload. A local duplicate must still get the
  // after-upload step, so the second file leaves its place and turns up in `sent`.
  ctx.after_upload = target;
  auto got = upload(ctx, file_item(second));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, UploadOutcome::duplicate_local("session-up1"));
  EXPECT_EQ(rig.service.requests().size(), before);
  EXPECT_TRUE(log.contains("already uploaded earlier (same content): take.dawproject"));
  EXPECT_EQ(rig.row(second.string())->status, "done");
  EXPECT_EQ(rig.row(second.string())->session_id, "session-up1");
  EXPECT_TRUE(fs::exists(target / "take.dawproject"));
  EXPECT_FALSE(fs::exists(second));
  EXPECT_EQ(rig.hub->get_snapshot().last->outcome, "duplicate");
}

TEST(Uploader, ServerDuplicateIsRecordedWithItsSession) {
  Rig rig;
  const auto file = rig.make_file("take.dawproject", 5000);
  // Registered before the upload starts, because the service has to recognise the hash in the
  // create request itself.
  rig.uploads.add_known_content(file_sha256(file), "s-old");
  auto got = upload(rig.context(), file_item(file));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, UploadOutcome::duplicate_server("s-old"));
  // The whole request list is compared: after the duplicate answer there is no chunk, no complete
  // and no status poll.
  EXPECT_EQ(rig.upload_requests(), (std::vector<std::string>{"POST /api/v1/uploads"}));
  EXPECT_EQ(rig.row(file.string())->status, "done");
  EXPECT_EQ(rig.row(file.string())->session_id, "s-old");
  auto last = rig.hub->get_snapshot().last;
  ASSERT_TRUE(last);
  EXPECT_EQ(last->outcome, "duplicate");
  EXPECT_EQ(last->session_id, "s-old");
}

// The file has 10485760 bytes. Two chunks of 4194304 cover only 8388608, so a count of 2
// contradicts the size and 3 would be needed. A chunk size of 0 parses but fails the same plan
// check, while -1 is refused earlier, when the reply is decoded, and so gives another message.
TEST(Uploader, CreateRepliesThatCannotBeUsed) {
  const std::pair<const char*, const char*> cases[] = {
      {"{}", "upload aborted: server gave no usable upload_id"},
      {R"({"upload_id":"a/b","chunk_bytes":4194304,"chunk_count":3})", "upload aborted: server gave no usable upload_id"},
      {R"({"upload_id":"u9","chunk_bytes":4194304,"chunk_count":2})",
       "upload aborted: inconsistent chunk plan (size 10485760, chunk_bytes 4194304, chunk_count 2)"},
      {R"({"upload_id":"u9","chunk_bytes":0,"chunk_count":0})",
       "upload aborted: inconsistent chunk plan (size 10485760, chunk_bytes 0, chunk_count 0)"},
      {R"({"upload_id":"u9","chunk_bytes":-1})", "upload aborted: create upload: unexpected server response: error decoding response body"},
  };
  // The cases share one rig and one file, so each relies on the refused reply before it leaving no
  // upload to resume. A stored id would make the next call ask for that upload's status first.
  Rig rig;
  const auto file = rig.make_file("take.dawproject", 10 * kMiB);
  for (const auto& [reply, text] : cases) {
    rig.uploads.answer_next_create(reply);
    auto got = upload(rig.context(), file_item(file));
    ASSERT_FALSE(got) << reply;
    EXPECT_EQ(status::fmt_upload_stop(got.error()), text) << reply;
  }
}

// The first id has a sample of each permitted kind of character, and 128 against 129 pins the
// length limit. Ids become part of request paths such as `/api/v1/uploads/up1/chunks/2`, where a
// slash would add a segment.
TEST(UploaderIds, ValidUploadIds) {
  EXPECT_TRUE(is_valid_upload_id("a-Z_09"));
  EXPECT_TRUE(is_valid_upload_id(std::string(128, 'x')));
  EXPECT_FALSE(is_valid_upload_id(std::string(129, 'x')));
  EXPECT_FALSE(is_valid_upload_id(""));
  EXPECT_FALSE(is_valid_upload_id("a/b"));
  EXPECT_FALSE(is_valid_upload_id("a.b"));
}

// The stored chunk size of 4 MiB cuts the 10 MiB file into indexes 0 to 2. Of the reported
// `[0,0,7]`, the repeated 0 counts once and 7 lies outside the plan, so exactly chunks 1 and 2 are
// sent.
TEST(Uploader, ResumeSkipsTheChunksTheServerHolds) {
  Rig rig;
  const auto file = rig.make_file("take.dawproject", 10 * kMiB);
  auto item = file_item(file);
  // The row has to exist before `mark_uploading` can put an upload id on it. Size and stamp come
  // from the item, so the row describes the file as it is.
  ASSERT_TRUE(state::upsert_file(rig.db, item.key, item.size, item.stamp));
  ASSERT_TRUE(state::mark_uploading(rig.db, item.key, "r1", 4 * kMiB));
  std::vector<std::string> seen;
  // The upload "r1" was never created through the fake upload service, so its status, chunk and
  // complete routes are supplied by hand.
  rig.service.route_authed("GET", "/api/v1/uploads/r1", [](const LoggedRequest&) {
    return Reply::json(R"({"received":[0,0,7],"state":"uploading"})");
  });
  for (int i = 0; i < 3; ++i)
    rig.service.route_authed("PUT", "/api/v1/uploads/r1/chunks/" + std::to_string(i), [](const LoggedRequest&) { return Reply::json("{}"); });
  rig.service.route_authed("POST", "/api/v1/uploads/r1/complete", [](const LoggedRequest&) { return Reply::json("{}"); });
  // Two one-time answers, used in order ahead of the route above: the first serves the resume
  // query, the second the poll after completion. Swapped, the resume query would get the "done"
  // answer.
  rig.service.inject("GET", "/api/v1/uploads/r1", Fault{.status = 200, .body = std::string(R"({"received":[0,0,7]})")}, 1);
  rig.service.inject("GET", "/api/v1/uploads/r1", Fault{.status = 200, .body = std::string(R"({"state":"done","session_id":"s1"})")}, 1);
  LogCapture log;
  auto got = upload(rig.context(), item);
  ASSERT_TRUE(got) << status::fmt_upload_stop(got.error());
  // The logged 3 matches the number of entries in the reply's list, not the number of distinct
  // chunks in it.
  EXPECT_TRUE(log.contains("resuming upload (3 chunks already on server)"));
  EXPECT_TRUE(log.contains("uploaded chunk 2/3"));
  EXPECT_TRUE(log.contains("uploaded chunk 3/3"));
  EXPECT_EQ(rig.upload_requests(),
            (std::vector<std::string>{"GET /api/v1/uploads/r1", "PUT /api/v1/uploads/r1/chunks/1",
                                      "PUT /api/v1/uploads/r1/chunks/2", "POST /api/v1/uploads/r1/complete",
                                      "GET /api/v1/uploads/r1"}));
}

// Both uploads must still succeed. An id unknown to the service costs one status request before
// the create, as the order of the first two requests shows.
TEST(Uploader, ForgottenOrUnusableStoredUploadsStartAfresh) {
  Rig rig;
  const auto file = rig.make_file("take.dawproject", 1000);
  auto item = file_item(file);
  ASSERT_TRUE(state::upsert_file(rig.db, item.key, item.size, item.stamp));
  ASSERT_TRUE(state::mark_uploading(rig.db, item.key, "gone", 4 * kMiB));
  LogCapture log;
  ASSERT_TRUE(upload(rig.context(), item));
  EXPECT_TRUE(log.contains("server forgot the upload; starting a fresh one"));
  EXPECT_EQ(rig.upload_requests().front(), "GET /api/v1/uploads/gone");
  EXPECT_EQ(rig.upload_requests()[1], "POST /api/v1/uploads");

  // An id that is not an upload id: no status request at all.
  Rig other;
  const auto f2 = other.make_file("b.dawproject", 1000);
  auto item2 = file_item(f2);
  ASSERT_TRUE(state::upsert_file(other.db, item2.key, item2.size, item2.stamp));
  // One character over the limit of `is_valid_upload_id`, so the id is dropped before it is put
  // into a path.
  ASSERT_TRUE(state::mark_uploading(other.db, item2.key, std::string(129, 'x'), 4 * kMiB));
  ASSERT_TRUE(upload(other.context(), item2));
  EXPECT_EQ(other.upload_requests().front(), "POST /api/v1/uploads");
}

// States are matched by exact case: "Done" with a capital is no end state, and polling goes on
// through it and "ingesting" until "done" arrives.
TEST(Uploader, IngestStatesAndTheDoneRecord) {
  Rig rig;
  rig.uploads.script_after_complete({R"({"state":"queued"})", R"({"state":"Done"})", R"({"state":"ingesting"})",
                                     R"({"state":"done","session_id":"s7","songs":3,"title":"Take","message":"hi","updated":true})"});
  const auto file = rig.make_file("take.dawproject", 100);
  auto got = upload(rig.context(), file_item(file));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, UploadOutcome::done("s7", 3, "Take"));
  auto last = *rig.hub->get_snapshot().last;
  EXPECT_EQ(last.message, "hi");
  EXPECT_EQ(rig.service.count("GET", "/api/v1/uploads/up1"), 5u);  // first status + 4 scripted
}

// Optional fields of the wrong type or range are left empty and do not fail an ingest that is
// done. 4294967296 is 2^32, one more than 32 bits can hold, and 2.5 is not a whole number. A
// "done" with `duplicate` set ends as a server duplicate.
TEST(Uploader, IngestOddValuesAndRefusals) {
  struct Case {
    const char* reply;
    UploadResult<UploadOutcome> want;
  };
  const Case cases[] = {
      {R"({"state":"done","songs":"3","title":7})", UploadOutcome::done(std::nullopt, std::nullopt, std::nullopt)},
      {R"({"state":"done","songs":4294967296})", UploadOutcome::done(std::nullopt, std::nullopt, std::nullopt)},
      {R"({"state":"done","songs":2.5})", UploadOutcome::done(std::nullopt, std::nullopt, std::nullopt)},
      {R"({"state":"done","duplicate":true,"session_id":"s2","message":"seen"})", UploadOutcome::duplicate_server("s2")},
      {R"({"state":"failed"})", upload_fail(UploadError::failed("server rejected the upload: no reason given"))},
      {R"({"state":"failed","reason":"not audio"})", upload_fail(UploadError::failed("server rejected the upload: not audio"))},
  };
  // Each case needs a rig of its own: with a shared one, the first "done" would make later cases
  // end as already uploaded, without reaching their scripted reply.
  for (const Case& c : cases) {
    Rig rig;
    rig.uploads.script_after_complete({c.reply});
    auto got = upload(rig.context(), file_item(rig.make_file("t.dawproject", 10)));
    EXPECT_EQ(got, c.want) << c.reply;
    if (got && got->kind == UploadOutcome::Kind::DuplicateServer) {
      EXPECT_EQ(rig.hub->get_snapshot().last->message, "seen");
    }
  }
}

// The expected count is 363 status requests: one before completion, one right after it at 0 s, and
// 1805 / 5 = 361 after the sleeps.
TEST(Uploader, VerificationWaitLimit) {
  Rig rig;
  rig.uploads.script_after_complete({R"({"state":"verifying"})"});
  async::ManualClock clock;
  auto ctx = rig.context();
  ctx.clock = &clock;
  ctx.policy.ingest_poll = std::chrono::seconds(5);
  ctx.policy.ingest_limit = std::chrono::seconds(1800);
  std::atomic<bool> finished{false};
  std::thread pump([&] {  // moves time on whenever the upload sleeps
    while (!finished) {
      // Time moves only while a timer is armed, and by exactly one poll period, so each step ends
      // one sleep. A larger step would let fewer polls fit under the limit and break the count.
      if (clock.pending_timers() > 0) clock.advance(std::chrono::seconds(5));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  auto got = upload(ctx, file_item(rig.make_file("t.dawproject", 10)));
  // The pump is stopped and joined before the first assertion that can leave the test, since
  // destroying a joinable `std::thread` ends the process.
  finished = true;
  pump.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), UploadError::gave_up("server still processing; will check again later"));
  // Polls at 5 s steps: the wait goes on at exactly 1800 s and ends at the first look after.
  EXPECT_EQ(rig.service.count("GET", "/api/v1/uploads/up1"), 2u + 1805 / 5);  // the last at 1805 s
  // Giving up on the wait is not a failure of the upload: the row stays "uploading", so a later
  // run can take it up again.
  EXPECT_EQ(rig.row(rig.dir.string() + "/t.dawproject")->status, "uploading");
}

TEST(Uploader, FileChangedBeforeCompleteIsNotCompleted) {
  Rig rig;
  const auto file = rig.make_file("take.dawproject", 3000);
  auto item = file_item(file);
  int calls = 0;
  // The original check is copied out first and captured by value. Calling `item.unchanged` from
  // inside its replacement would call the replacement again, without end.
  auto check = item.unchanged;
  item.unchanged = [&calls, check]() -> UploadResult<> {
    // The first call gets the real answer and the second reports a change. The 3000 bytes fit in
    // one chunk, and the second check comes before the complete request, which is therefore never
    // sent.
    if (++calls == 2) return upload_fail(UploadError::gave_up(kFileChanged));
    return check();
  };
  auto got = upload(rig.context(), item);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), UploadError::gave_up(kFileChanged));
  EXPECT_EQ(rig.service.count("POST", "/api/v1/uploads/up1/complete"), 0u);
}

// A hash stored by an earlier run that the file no longer has: no byte of the file as it is
// now goes out under it. The hash and the upload are forgotten, and the next attempt hashes
// the file afresh and sends it whole.
TEST(Uploader, AStoredHashTheFileNoLongerHasSendsNothing) {
  Rig rig;
  const auto file = rig.make_file("take.dawproject", 10 * kMiB);
  auto item = file_item(file);
  ASSERT_TRUE(state::upsert_file(rig.db, item.key, item.size, item.stamp));
  // Has the length and characters of a SHA-256 in hex, so it is taken as a real stored hash and
  // announced to the server, though it does not belong to the file.
  ASSERT_TRUE(state::set_file_sha256(rig.db, item.key, std::string(64, 'a')));
  LogCapture log;
  auto got = upload(rig.context(), item);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), UploadError::gave_up(kFileChanged));
  // The upload was created, so "up1" exists, but the content pass before the first chunk found
  // another hash and nothing was sent.
  EXPECT_TRUE(rig.uploads.upload("up1")->chunk_puts.empty());
  EXPECT_EQ(rig.service.count("POST", "/api/v1/uploads/up1/complete"), 0u);
  EXPECT_TRUE(log.contains("take.dawproject: the content no longer matches its hash; hashing it again next time"));
  auto row = *rig.row(file.string());
  EXPECT_FALSE(row.sha256);
  EXPECT_FALSE(row.upload_id);

  // The same item is enough for the second attempt: with hash and upload id cleared from the row,
  // it hashes anew and creates "up2" instead of resuming "up1".
  got = upload(rig.context(), item);
  ASSERT_TRUE(got) << status::fmt_upload_stop(got.error());
  EXPECT_EQ(rig.uploads.upload("up2")->chunk_puts, (std::vector<std::uint64_t>{0, 1, 2}));
  EXPECT_TRUE(rig.uploads.upload("up2")->verified);
}

TEST(Uploader, PacingHoldsEachChunkToTheBandwidth) {
  Rig rig;
  // Cuts the 2,000,000 bytes into two equal chunks whose sending time at 8000 kbit/s is a whole
  // second: 8,000,000 bits / 8,000,000 bits per second.
  rig.uploads.set_chunk_bytes(1'000'000);
  async::ManualClock clock;
  auto ctx = rig.context();
  ctx.clock = &clock;
  ctx.bandwidth_kbps = 8000;  // 1,000,000 bytes take 1000 ms
  std::atomic<bool> finished{false};
  std::vector<std::size_t> timers;
  std::thread pump([&] {
    while (!finished) {
      if (clock.pending_timers() > 0) clock.advance(std::chrono::milliseconds(1000));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  const auto t0 = clock.now();
  ASSERT_TRUE(upload(ctx, file_item(rig.make_file("t.dawproject", 2'000'000))));
  finished = true;
  pump.join();
  // Exact equality also shows that the last chunk is paced like the first and that nothing else
  // slept on this clock, since any further sleep would have added a step of 1000 ms.
  EXPECT_EQ(clock.now() - t0, std::chrono::seconds(2));  // two chunks, one paced second each
}

TEST(Uploader, StopWhilePausedLeavesTheRowForTheNextRun) {
  Rig rig;
  const auto file = rig.make_file("take.dawproject", 10 * kMiB);
  // Pausing from the chunk callback fixes the moment: the first chunk has reached the service and
  // two are still to be sent.
  rig.uploads.on_chunk([&](const std::string&, std::uint64_t i) {
    if (i == 0) rig.hub->set_paused(true);
  });
  std::thread stopper([&] {
    // `paused` is only the request; the state `Paused` shows that the pause has taken effect.
    // Waiting for both makes the stop arrive during the pause and not while a chunk is being sent.
    while (!rig.hub->get_snapshot().paused || rig.hub->get_snapshot().state != status::RunnerState::Paused)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    async::raise_stop(*rig.stop.sender);
  });
  auto got = upload(rig.context(), file_item(file));
  stopper.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), UploadError::stopped());
  auto row = *rig.row(file.string());
  // Status, upload id and chunk size together are what the next run needs to resume "up1" with the
  // same chunk plan.
  EXPECT_EQ(row.status, "uploading");
  EXPECT_EQ(row.upload_id, "up1");
  EXPECT_EQ(row.chunk_bytes, std::int64_t(4 * kMiB));
}

}  // namespace
}  // namespace lk::upload
