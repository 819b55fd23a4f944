// The complete-export check on a large export: the whole archive is read and every entry's
// CRC-32 checked. Builds a stored export of the given size (our own ZIP writer) and, when the
// `zip` tool is there, a deflated one of the same tracks (as music programs often write them),
// then times the check against `cat file >/dev/null` and `unzip -tqq file` on the same file in
// the same run, the three in turns over at least five rounds (wall time; the files are in the
// page cache after the first round, so this compares CPU-bound reading, not the disk). Prints
// MB/s and the ratios taken within each round, as medians with their spread (min–max), and the
// load average. A tool still running after 10 min is stopped and the run ends with the reason.
// The files are removed at the end.
//
// Usage: lk_zip_check_bench [MiB, default 2048] [rounds, default 5] [folder, default $TMPDIR or /tmp]
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_process.hpp"
#include "bench/bench_time.hpp"
#include "runner/daemon/dawproject.hpp"
#include "runner/pack/file_io.hpp"
#include "runner/pack/zip_writer.hpp"

namespace fs = std::filesystem;
using namespace lk;

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kTrackMiB = 256;

// Noise of small amplitude, like quiet 16-bit audio: deflate gains a little on it.
void fill_track(std::vector<unsigned char>& buf, std::uint64_t& state) {
  for (std::size_t i = 0; i + 1 < buf.size(); i += 2) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    const auto sample = static_cast<std::int16_t>(static_cast<std::int32_t>(state >> 52) - 2048);
    buf[i] = static_cast<unsigned char>(sample & 0xff);
    buf[i + 1] = static_cast<unsigned char>((sample >> 8) & 0xff);
  }
}

bool write_tracks(const fs::path& folder, std::uint64_t mib) {
  fs::create_directories(folder / "audio");
  {
    auto f = upload::File::create(folder / "project.xml");
    if (!f) return false;
    upload::BufferedWriter out(*f, 8192);
    const std::string xml = "<Project version=\"1.0\"/>";
    if (!out.write(xml.data(), xml.size()) || !out.flush()) return false;
  }
  std::vector<unsigned char> buf(kMiB);
  std::uint64_t state = 42;
  for (std::uint64_t t = 0; t * kTrackMiB < mib; ++t) {
    auto f = upload::File::create(folder / "audio" / ("track" + std::to_string(t) + ".wav"));
    if (!f) return false;
    upload::BufferedWriter out(*f, kMiB);
    for (std::uint64_t m = 0; m < kTrackMiB && t * kTrackMiB + m < mib; ++m) {
      fill_track(buf, state);
      if (!out.write(buf.data(), buf.size())) return false;
    }
    if (!out.flush()) return false;
  }
  return true;
}

bool write_stored(const fs::path& tracks, const fs::path& archive) {
  auto f = upload::File::create(archive);
  if (!f) return false;
  upload::BufferedWriter out(*f, kMiB);
  upload::ZipWriter zip(out);
  std::vector<fs::path> members{tracks / "project.xml"};
  for (const auto& e : fs::directory_iterator(tracks / "audio")) members.push_back(e.path());
  for (const auto& m : members) {
    auto src = upload::File::open_read(m);
    if (!src) return false;
    const std::string name = m.filename() == "project.xml" ? "project.xml" : "audio/" + m.filename().string();
    if (!zip.start_member(name, false) || !zip.copy_from(*src, kMiB)) return false;
  }
  return zip.finish() && out.flush();
}

struct Figures {
  std::vector<double> cat, check, unzip;
  bool unzip_ok = true;
  bench::LoadSpan load;
};

// A tool's wall time; a tool that fails ends the run with the reason.
double tool_seconds(const std::vector<std::string>& argv) {
  const auto r = bench::run_measured(argv, true, std::chrono::minutes(10));
  if (r.status != 0 && r.status != -1 && argv[0] == "unzip") return -1;  // no unzip, or it refused
  if (r.status != 0) {
    std::fprintf(stderr, "%s: %s\n", argv[0].c_str(), bench::failure_text(r).c_str());
    std::exit(1);
  }
  return r.seconds;
}

Figures measure(const fs::path& archive, int rounds) {
  Figures f;
  f.load = bench::alternate(rounds, {[&](int) { f.cat.push_back(tool_seconds({"cat", archive.string()})); },
                                     [&](int) {
                                       const auto t0 = std::chrono::steady_clock::now();
                                       const auto verdict = daemon::check_dawproject_export(archive);
                                       f.check.push_back(
                                           std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
                                       if (!verdict.result) {
                                         std::fprintf(stderr, "check failed: %s\n",
                                                      verdict.result.error().to_string().c_str());
                                         std::exit(1);
                                       }
                                     },
                                     [&](int) {
                                       const double s = tool_seconds({"unzip", "-tqq", archive.string()});
                                       f.unzip_ok = f.unzip_ok && s >= 0;
                                       f.unzip.push_back(s);
                                     }});
  return f;
}

void report(const char* kind, const fs::path& archive, const Figures& f) {
  const double mb = static_cast<double>(fs::file_size(archive)) / 1e6;
  std::printf("%s export, %.0f MB (%zu rounds in turns, medians (min–max); %s)\n", kind, mb, f.cat.size(),
              bench::load_text(f.load).c_str());
  std::printf("  cat >/dev/null : %s s  %7.0f MB/s\n", bench::spread_text(f.cat, 3).c_str(), mb / bench::median(f.cat));
  std::printf("  complete check : %s s  %7.0f MB/s  (%s x cat)\n", bench::spread_text(f.check, 3).c_str(),
              mb / bench::median(f.check), bench::spread_text(bench::ratios(f.check, f.cat)).c_str());
  if (f.unzip_ok)
    std::printf("  unzip -t       : %s s  %7.0f MB/s  (check = %s x unzip -t)\n", bench::spread_text(f.unzip, 3).c_str(),
                mb / bench::median(f.unzip), bench::spread_text(bench::ratios(f.check, f.unzip)).c_str());
  else
    std::printf("  unzip -t       : not available or failed\n");
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2048;
  const int rounds = bench::rounds_from(argc > 2 ? argv[2] : nullptr, bench::kMinRounds);
  const char* tmp = std::getenv("TMPDIR");
  const fs::path base = argc > 3 ? fs::path(argv[3]) : fs::path(tmp && *tmp ? tmp : "/tmp");
  static fs::path dir;  // removed however the run ends
  dir = base / ("lk-zip-check-bench-" + std::to_string(::getpid()));
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(dir, ec);
  });
  const fs::path tracks = dir / "tracks";
  const fs::path stored = dir / "stored.dawproject";
  const fs::path deflated = dir / "deflated.dawproject";
  int code = 0;
  if (!write_tracks(tracks, mib) || !write_stored(tracks, stored)) {
    std::fprintf(stderr, "could not write the export in %s\n", dir.c_str());
    code = 1;
  } else {
    report("stored", stored, measure(stored, rounds));
    // The deflated one, made by the zip tool from the same tracks (skipped without it).
    const auto zipped = bench::run_measured({"sh", "-c", "cd \"$0\" && zip -qr -6 \"$1\" project.xml audio",
                                             tracks.string(), deflated.string()},
                                            true);
    if (zipped.status == 0) {
      report("deflated", deflated, measure(deflated, rounds));
    } else {
      std::printf("deflated export: skipped (no zip tool)\n");
    }
  }
  return code;
}
