/*
 * Compares the builders and text helpers with exact expected sentences, so a new wording of a
 * covered message has to be entered here as well. File failures are driven by a table whose inputs
 * come partly from real system error codes and partly from typed phrases. Reply bodies and server
 * messages are short literals, chosen so that each one exercises a particular check or fallback.
 * The tests share only constant strings and can run in any order.
 */
#include "runner/status/problems.hpp"

#include <gtest/gtest.h>

#include "common/error/error.hpp"
#include "common/text/utf8.hpp"

namespace lk::status {
namespace {

// Written out in full instead of taken from the code under test, so an accidental edit there shows
// up. Where the literals are split does not matter: adjacent pieces join before the comparison.
const std::string kPermissionTakes =
    "Larkspire isn't allowed to open the folder 'Takes'. Allow access to it in your file manager, or save "
    "the session in your Practice folder instead, then press Try again.";
const std::string kPermissionThatFolder =
    "Larkspire isn't allowed to open that folder. Allow access to it in your file manager, or save the "
    "session in your Practice folder instead, then press Try again.";
const std::string kDiskFull = "This computer is out of space. Free some space, then press Try again.";

TEST(ProblemForKind, NetworkAndServerTexts) {
  auto n = problem_for_kind("network", 1'700'000'000);
  EXPECT_EQ(n, (Problem{"network", "Can't reach the server. Check the internet connection.",
                        "2023-11-14T22:13:20Z", "retry"}));
  // No time given means no retry_at at all, not a time of zero.
  EXPECT_FALSE(problem_for_kind("network", std::nullopt).retry_at);
  EXPECT_EQ(problem_for_kind("server", std::nullopt),
            (Problem{"server", "The Larkspire website had a problem. Larkspire will try again by itself.",
                     std::nullopt, "retry"}));
}

TEST(FileProblem, LinuxErrorTexts) {
  // Built through Error::os rather than typed in, so the test also notices when the wording of
  // system errors no longer fits the phrases that file_problem looks for.
  const std::string full = Error::os(ENOSPC).to_string();    // No space left on device (os error 28)
  const std::string denied = Error::os(EACCES).to_string();  // Permission denied (os error 13)
  const std::string perm = Error::os(EPERM).to_string();     // Operation not permitted (os error 1)
  const std::string quota = Error::os(EDQUOT).to_string();   // Disk quota exceeded (os error 122)
  const std::string io = Error::os(EIO).to_string();         // Input/output error (os error 5)
  const std::string host = Error::os(EHOSTDOWN).to_string();  // Host is down (os error 112)
  // `text`, `name` and `folder` are the arguments; `kind` and `message` are the expected result.
  // `folder` is a view, which is fine here because the rows fill it from string literals. Some
  // rows isolate one way of matching: "copy: (os error 28)" has only the number, and "ACCESS IS
  // DENIED" has only words, in capitals, so it needs the lowering step.
  struct Case {
    std::string text;
    std::string name;
    std::optional<std::string_view> folder;
    std::string kind;
    std::string message;
  } cases[] = {
      {"reading /m/Takes/a.wav: " + full, "a", "Takes", "disk_full", kDiskFull},
      {"writing: " + quota, "a", std::nullopt, "disk_full", kDiskFull},
      {"copy: (os error 28)", "a", std::nullopt, "disk_full", kDiskFull},
      {"opening /m/Takes: " + denied, "", "Takes", "file", kPermissionTakes},
      {"opening: " + denied, "", std::nullopt, "file", kPermissionThatFolder},
      {"opening: " + perm, "", "Takes", "file", kPermissionTakes},
      {"ACCESS IS DENIED", "", "Takes", "file", kPermissionTakes},
      // Both a refusal and a full disk: the disk test comes first.
      {denied + "; " + full, "", "Takes", "disk_full", kDiskFull},
      // Windows numbers mean other things here: an I/O error and a host that is down.
      {"reading: " + io, "Song 3", std::nullopt, "file",
       "Larkspire couldn't read 'Song 3'. Make sure your music program has finished saving it and it is "
       "still where you saved it, then press Try again."},
      {"reading: " + host, "", std::nullopt, "file",
       "Larkspire couldn't read that session. Make sure your music program has finished saving it and "
       "it is still where you saved it, then press Try again."},
      // Error 17 is not error 1, nor is 50 error 5.
      {"File exists (os error 17)", "x", std::nullopt, "file",
       "Larkspire couldn't read 'x'. Make sure your music program has finished saving it and it is "
       "still where you saved it, then press Try again."},
  };
  for (const auto& c : cases) {
    auto p = file_problem(c.text, c.name, c.folder);
    // The failure text is printed with a mismatch, since the line number alone would not tell
    // which row failed.
    EXPECT_EQ(p.kind, c.kind) << c.text;
    EXPECT_EQ(p.message, c.message) << c.text;
    // Holds for every row, the full-disk ones included: the action does not vary with the kind,
    // and a file problem carries no retry time.
    EXPECT_EQ(p.action, "check_folder");
    EXPECT_FALSE(p.retry_at);
  }
}

TEST(ReplyBodies, QuotaPlanAndStorage) {
  // Only this body passes. The ones below each fail at a different check: the exact word, the
  // object test (an array), the parse (bare text) and the string test (a list holding the right
  // word).
  EXPECT_TRUE(is_quota_exceeded(R"({"error":"quota_exceeded"})"));
  EXPECT_FALSE(is_quota_exceeded(R"({"error":"Quota_Exceeded"})"));
  EXPECT_FALSE(is_quota_exceeded("[]"));
  EXPECT_FALSE(is_quota_exceeded("quota_exceeded"));
  EXPECT_FALSE(is_quota_exceeded(R"({"error":["quota_exceeded"]})"));

  const std::string plan_default =
      "Uploads are on hold for this band's plan. Your exports stay on this computer and upload once it is "
      "sorted out.";
  // The blanks around the message go before the two parts are joined, leaving exactly one space
  // between the sentences.
  EXPECT_EQ(plan_hold_message(R"({"message":" Your trial ended. ","upgrade_hint":"Upgrade in settings."})"),
            "Your trial ended. Upgrade in settings.");
  // A message of blanks alone counts as missing, so the default text is used instead of an empty
  // sentence.
  EXPECT_EQ(plan_hold_message(R"({"message":"   "})"), plan_default);
  // In a raw string these escapes reach the JSON parser, which turns them into an ideographic
  // space and a line break. Trimming therefore has to work on the decoded text and know Unicode
  // white space.
  EXPECT_EQ(plan_hold_message(R"({"upgrade_hint":"\u3000Upgrade.\n"})"), "Upgrade.");
  EXPECT_EQ(plan_hold_message("<html>"), plan_default);

  const std::string storage_default =
      "Your band's storage is full. Remove a session or an original to make room; this session will be "
      "sent by itself after that.";
  // A number is not turned into text; it counts as no message.
  EXPECT_EQ(storage_full_message(R"({"message":5})"), storage_default);
  EXPECT_EQ(storage_full_message("not json"), storage_default);
  EXPECT_EQ(storage_full_message(R"({"message":" Full. "})"), "Full.");

  // The message is stored as given: "held" gets no capital and no full stop.
  EXPECT_EQ(plan_problem("held"), (Problem{"plan", "held", std::nullopt, std::nullopt}));
  EXPECT_EQ(storage_problem("full"), (Problem{"storage", "full", std::nullopt, "open_band"}));
}

TEST(ServerMessageText, Sentences) {
  EXPECT_EQ(server_message_text("  server rejected the upload: bad file  "), "Bad file.");
  EXPECT_EQ(server_message_text("done."), "Done.");
  EXPECT_EQ(server_message_text("\xC3\xA9t\xC3\xA9"), "\xC3\xA9t\xC3\xA9.");  // été: not ASCII
  EXPECT_EQ(server_message_text(""), ".");
  // 250 letters are cut to 200, the first is raised, and the full stop comes on top.
  EXPECT_EQ(server_message_text(std::string(250, 'a')), "A" + std::string(199, 'a') + ".");
}

TEST(ServerMessageText, CutsAtTwoHundredScalarsNotBytes) {
  // Two-byte letters tell a count of scalars from a count of bytes: 200 letters take 400 bytes and
  // the full stop makes 401, while a cut at 200 bytes would keep only 100 letters.
  std::string word;
  for (int i = 0; i < 250; ++i) word += "\xC3\xA9";  // é, two bytes each
  auto out = server_message_text(word);
  EXPECT_TRUE(text::is_valid_utf8(out));
  EXPECT_EQ(text::scalar_count(out), 201u);  // 200 letters and the full stop
  EXPECT_EQ(out.size(), 401u);

  // The four-byte scalar is the 200th, so it must survive whole: the cut falls at byte 199 + 4 =
  // 203 and "tail" is dropped.
  std::string mixed = std::string(199, 'x') + "\xF0\x9F\x8E\xB8" + "tail";  // a four-byte scalar at 200
  EXPECT_EQ(server_message_text(mixed), "X" + std::string(198, 'x') + "\xF0\x9F\x8E\xB8.");
}

TEST(FmtUploadStop, EveryKind) {
  using E = upload::UploadError;
  // Revoked and stopped have fixed texts; the other kinds append the text they carry, and only the
  // HTTP kind also shows its status number.
  EXPECT_EQ(fmt_upload_stop(E::revoked()),
            "device revoked or key replaced - this device may be compromised; re-pair");
  EXPECT_EQ(fmt_upload_stop(E::stopped()), "shutting down");
  EXPECT_EQ(fmt_upload_stop(E::failed("x")), "upload aborted: x");
  EXPECT_EQ(fmt_upload_stop(E::gave_up("x")), "temporary failure: x");
  EXPECT_EQ(fmt_upload_stop(E::plan_hold("x")), "uploads on hold: x");
  EXPECT_EQ(fmt_upload_stop(E::storage_full("x")), "band storage full: x");
  EXPECT_EQ(fmt_upload_stop(E::update_required("x")), "update required: x");
  EXPECT_EQ(fmt_upload_stop(E::http(404, "Not found")), "HTTP 404: Not found");
}

}  // namespace
}  // namespace lk::status
