/*
 * Turns status enums into the fixed words clients receive, maps an upload phase to the runner
 * state it implies, and formats Unix seconds as UTC text. The enum functions share one
 * bounds-checked lookup into constant tables indexed by enumerator value, so a table and its enum
 * have to keep the same order. The date conversion is plain integer arithmetic and uses no time
 * zone or locale.
 */
#include "runner/status/records.hpp"

#include <fmt/format.h>

#include <array>

#include "runner/status/link_records.hpp"
#include "runner/status/setup_record.hpp"
#include "runner/status/snapshot.hpp"

namespace lk::status {
namespace {

// A value past the table's end gives an empty view instead of reading outside the array.
template <std::size_t N, class E>
std::string_view word_of(const std::array<std::string_view, N>& words, E e) {
  auto i = static_cast<std::size_t>(e);
  return i < N ? words[i] : std::string_view{};
}

constexpr std::array<std::string_view, 12> kStateWords{
    "unpaired", "pairing",    "awaiting_band_confirm", "idle",
    "detected", "uploading",  "verifying",             "ingesting",
    "waiting_network", "paused", "revoked",            "error"};
constexpr std::array<std::string_view, 5> kPhaseWords{"settle", "hash", "upload", "verify",
                                                      "ingest"};
constexpr std::array<std::string_view, 4> kTierWords{"tested", "exports_dawproject_untested",
                                                     "stems", "mixer"};
constexpr std::array<std::string_view, 3> kOriginWords{"server", "cache", "bundled"};
constexpr std::array<std::string_view, 9> kSoundTrackWords{
    "waiting", "listening", "silent", "needs_input", "quiet", "loud", "good", "done", "skipped"};

}  // namespace

std::string_view state_word(RunnerState s) { return word_of(kStateWords, s); }
std::string_view phase_word(UploadPhase p) { return word_of(kPhaseWords, p); }
std::string_view tier_word(RecipeTier t) { return word_of(kTierWords, t); }
std::string_view origin_word(RecipesOrigin o) { return word_of(kOriginWords, o); }
std::string_view sound_track_word(SoundTrackState s) { return word_of(kSoundTrackWords, s); }

RunnerState phase_state(UploadPhase p) {
  switch (p) {
    case UploadPhase::Settle:
      return RunnerState::Detected;
    case UploadPhase::Hash:
    case UploadPhase::Upload:
      return RunnerState::Uploading;
    case UploadPhase::Verify:
      return RunnerState::Verifying;
    case UploadPhase::Ingest:
      return RunnerState::Ingesting;
  }
  return RunnerState::Uploading;
}

std::string timestamp_text(std::int64_t s) {
  // Floor division, so times before 1970 land on the day before.
  std::int64_t days = s / 86400;
  std::int64_t secs = s % 86400;
  // C++ division truncates toward zero: -1 gives day 0 and second -1, which this turns into day -1
  // and second 86399.
  if (secs < 0) {
    secs += 86400;
    days -= 1;
  }
  // Days since 1970-01-01 to a proleptic Gregorian date, in 400-year eras of 146,097 days
  // starting on 0000-03-01.
  std::int64_t z = days + 719468;
  // Shifting a negative z by 146096 makes the truncating division round down, so z = -1 falls in
  // era -1.
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  std::int64_t doe = z - era * 146097;                                    // [0, 146096]
  // Takes out leap days before dividing; on the era's last day, doe = 146096, the final term keeps
  // the result at 399, not 400.
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  std::int64_t year = yoe + era * 400;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);  // [0, 365]
  std::int64_t mp = (5 * doy + 2) / 153;                       // [0, 11], March first
  std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // Counting from March leaves January and February in the year before: day 0 gives 1969 with
  // month 1, corrected to 1970.
  if (month <= 2) year += 1;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, month, day, secs / 3600,
                     secs / 60 % 60, secs % 60);
}

const std::string& runner_version() {
  static const std::string v = LK_RUNNER_VERSION;
  return v;
}

}  // namespace lk::status
