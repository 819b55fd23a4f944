// Session pack benchmark.
//
// 1. On one generated 10-minute 48 kHz stereo 24-bit WAV, times the pack's FLAC path against
//    the flac tool at the same settings, each in a fresh process, over at least five rounds
//    with the two in turns, and prints both wall times and peak memories and the wall-time
//    ratio (taken within each round) as medians with their spread (min–max), and the load
//    average. Each peak is the measured program's own (bench_process.hpp), not its parent's.
// 2. Packs a generated session of about 2 GiB in 12 recordings (11 WAV tracks and one file
//    copied whole) with 1, 2 and 4 encoding threads, beside the anchor, the flac tool on the
//    same WAV tracks one after another; at least five rounds of the four in turns. Checks that
//    every pack is the same bytes, and prints each one's time, CPU time, peak memory, speed-up
//    over one thread and the anchor's time over its own, as medians with their spread. The
//    pack reports its progress to a function that takes a lock and reads the clock, as the
//    service's does.
// Each child is bounded (30 min); one that fails or is stopped ends the run with the reason.
//
// Usage: lk_upload_bench [--normal-priority] [work-folder] [rounds]
//   work-folder        default: a new folder under /tmp, removed afterwards
//   --normal-priority  encode at normal priority instead of the product's lowest one; on a
//                      machine busy with other work the lowest priority measures that work

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "bench/bench_process.hpp"
#include "bench/bench_time.hpp"
#include "runner/pack/session_pack.hpp"
#include "runner/pack/track_encoding.hpp"
#include "runner/pack/wav.hpp"

namespace fs = std::filesystem;
using namespace lk::upload;

namespace {

using RunStats = lk::bench::ProcessRun;
using lk::bench::spread_text;

// One child's run; a failed one ends the benchmark with the reason.
RunStats run_process(const std::vector<std::string>& argv) {
  RunStats r = lk::bench::run_measured(argv, false, std::chrono::minutes(30));
  if (r.status != 0) {
    std::fprintf(stderr, "%s %s\n", argv[0] == "flac" ? "flac" : argv[1].c_str(), lk::bench::failure_text(r).c_str());
    std::exit(1);
  }
  return r;
}

// Each run's wall time, CPU time and peak memory.
struct Runs {
  std::vector<double> seconds, cpu, peak_kib;
  void add(const RunStats& r) {
    seconds.push_back(r.seconds);
    cpu.push_back(r.cpu_seconds);
    peak_kib.push_back(static_cast<double>(r.peak_kib));
  }
};

std::vector<std::string> flac_tool(const fs::path& wav, const fs::path& out) {
  return {"flac", "--silent", "-f", "--blocksize=4096", "--max-lpc-order=10", "--qlp-coeff-precision=15",
          "--apodization=tukey(0.4)", "--mid-side", "-o", out.string(), wav.string()};
}

// A stereo or mono signal of a few tones with some noise: encodes like real material.
bool write_signal_wav(const fs::path& path, const WavSpec& spec, uint64_t frames, uint32_t seed) {
  auto w = WavWriter::create(path, spec);
  if (!w) return false;
  const size_t block = 65536;
  std::vector<int32_t> ints;
  std::vector<float> floats;
  uint32_t x = seed;
  const double scale =
      spec.format == SampleFormat::Float ? 0.8 : 0.8 * static_cast<double>((1 << (spec.bits_per_sample - 1)) - 1);
  for (uint64_t f = 0; f < frames; f += block) {
    uint64_t n = std::min<uint64_t>(block, frames - f);
    ints.clear();
    floats.clear();
    for (uint64_t i = 0; i < n; ++i) {
      double t = static_cast<double>(f + i) / spec.sample_rate;
      for (uint16_t c = 0; c < spec.channels; ++c) {
        x = x * 1664525u + 1013904223u;
        double noise = (static_cast<double>(x >> 8) / 16777216.0 - 0.5) * 0.02;
        double v = 0.5 * std::sin(2 * M_PI * (110.0 + 3 * c) * t) + 0.3 * std::sin(2 * M_PI * 440.0 * t + c) +
                   0.15 * std::sin(2 * M_PI * 1234.5 * t) + noise;
        if (spec.format == SampleFormat::Float) floats.push_back(static_cast<float>(v * scale));
        else ints.push_back(static_cast<int32_t>(v * scale));
      }
    }
    auto r = spec.format == SampleFormat::Float ? w->write_floats(floats) : w->write_ints(ints);
    if (!r) return false;
  }
  return static_cast<bool>(w->finish());
}

WavSpec spec_of(uint16_t channels, uint32_t rate, uint16_t bits, SampleFormat fmt) {
  WavSpec s;
  s.channels = channels;
  s.sample_rate = rate;
  s.bits_per_sample = bits;
  s.bytes_per_sample = static_cast<uint16_t>(bits / 8);
  s.format = fmt;
  return s;
}

// Child: the pack's FLAC path over the whole recording.
int child_flac(const fs::path& wav, const fs::path& out) {
  SessionRecording rec;
  rec.source = wav.filename().string();
  rec.file = wav;
  rec.start = 0;
  rec.end = 1e9;
  auto r = prepare_recording(rec, out, {});
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().to_string().c_str());
    return 1;
  }
  return std::holds_alternative<TrackCut>(*r) ? 0 : 2;
}

// Child: pack every file of the folder as one Reaper session's recordings.
int child_pack(const fs::path& folder, const fs::path& out, unsigned encoders, bool idle) {
  SessionFile s{.name = "Bench", .bytes = "<REAPER_PROJECT\n>\n", .program = SessionProgram::Reaper};
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(folder)) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    s.recordings.push_back(SessionRecording{.source = f.filename().string(), .track = std::string(1, 'T'),
                                            .file = f, .start = 0, .end = 1e9, .whole = false});
  }
  const std::string key(64, '0');
  // Progress as the service takes it: a lock and a clock reading per report.
  std::mutex progress_lock;
  uint64_t reports = 0;
  std::chrono::steady_clock::time_point last_report;
  auto progress = [&](uint64_t, uint64_t) {
    std::lock_guard lock(progress_lock);
    ++reports;
    last_report = std::chrono::steady_clock::now();
  };
  auto stats = build_session_pack(s, key, 0, out, out.parent_path() / "work", progress, {},
                                  PackOptions{.encoders = encoders, .idle_priority = idle});
  if (!stats) {
    std::fprintf(stderr, "%s\n", stats.error().to_string().c_str());
    return 1;
  }
  std::fprintf(stderr, "packed %llu recordings, %llu -> %llu bytes, %llu progress reports\n",
               static_cast<unsigned long long>(stats->recording_count),
               static_cast<unsigned long long>(stats->source_bytes), static_cast<unsigned long long>(stats->pack_bytes),
               static_cast<unsigned long long>(reports));
  return 0;
}

std::string fmt_name(uint32_t i) {
  char name[32];
  std::snprintf(name, sizeof name, "track-%02u.wav", i);
  return name;
}

bool same_bytes(const fs::path& a, const fs::path& b) {
  if (fs::file_size(a) != fs::file_size(b)) return false;
  FILE* fa = std::fopen(a.c_str(), "rb");
  FILE* fb = std::fopen(b.c_str(), "rb");
  bool same = fa && fb;
  std::vector<char> x(1 << 20), y(1 << 20);
  while (same) {
    const size_t n = std::fread(x.data(), 1, x.size(), fa);
    const size_t m = std::fread(y.data(), 1, y.size(), fb);
    same = n == m && std::equal(x.begin(), x.begin() + static_cast<long>(n), y.begin());
    if (n == 0) break;
  }
  if (fa) std::fclose(fa);
  if (fb) std::fclose(fb);
  return same;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--flac-child") return child_flac(argv[2], argv[3]);
  if (argc == 6 && std::string(argv[1]) == "--pack-child")
    return child_pack(argv[2], argv[3], static_cast<unsigned>(std::stoul(argv[4])), std::string(argv[5]) == "idle");

  bool idle = true;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "--normal-priority") {
    idle = false;
    args.erase(args.begin());
  }
  const int rounds = lk::bench::rounds_from(args.size() > 1 ? args[1].c_str() : nullptr, lk::bench::kMinRounds);
  static fs::path work;
  static bool remove_after = false;
  if (!args.empty()) {
    work = args[0];
    fs::create_directories(work);
  } else {
    std::string tmpl = (fs::temp_directory_path() / "lk-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return 1;
    work = tmpl;
    remove_after = true;
  }
  std::atexit([] {  // however the run ends
    std::error_code ec;
    if (remove_after) fs::remove_all(work, ec);
  });
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  constexpr double kMiB = 1.0 / 1024;  // from KiB

  // 1. FLAC path against the flac tool.
  const fs::path wav = work / "ten-minutes.wav";
  std::printf("generating %s ...\n", wav.c_str());
  if (!write_signal_wav(wav, spec_of(2, 48000, 24, SampleFormat::Int), 600ull * 48000, 7)) return 1;

  Runs ours, tool;
  const lk::bench::LoadSpan flac_load = lk::bench::alternate(
      rounds, {[&](int) { ours.add(run_process({self, "--flac-child", wav.string(), (work / "ours.flac").string()})); },
               [&](int) { tool.add(run_process(flac_tool(wav, work / "tool.flac"))); }});
  std::printf("FLAC, 10 min 48 kHz stereo 24-bit (%d rounds in turns, medians (min–max)):\n", rounds);
  std::printf("  pack path : %s s, peak %s MiB, %llu bytes\n", spread_text(ours.seconds, 3).c_str(),
              spread_text(ours.peak_kib, 1, kMiB).c_str(),
              static_cast<unsigned long long>(fs::file_size(work / "ours.flac")));
  std::printf("  flac tool : %s s, peak %s MiB, %llu bytes\n", spread_text(tool.seconds, 3).c_str(),
              spread_text(tool.peak_kib, 1, kMiB).c_str(),
              static_cast<unsigned long long>(fs::file_size(work / "tool.flac")));
  std::printf("  wall-time ratio (pack / flac): %s (%s)\n",
              spread_text(lk::bench::ratios(ours.seconds, tool.seconds), 3).c_str(),
              lk::bench::load_text(flac_load).c_str());
  fs::remove(wav);

  // 2. A session of about 2 GiB in 12 recordings.
  const fs::path rec = work / "session";
  fs::create_directories(rec);
  const uint64_t each = (2048ull << 20) / 12;
  std::printf("generating a 2 GiB session of 12 recordings in %s ...\n", rec.c_str());
  std::vector<fs::path> tracks;
  for (uint32_t i = 0; i < 11; ++i) {
    const uint16_t bits = i % 2 == 0 ? 24 : 16;
    const fs::path path = rec / fmt_name(i);
    if (!write_signal_wav(path, spec_of(2, 48000, bits, SampleFormat::Int), each / (2 * bits / 8), i + 1)) {
      std::fprintf(stderr, "could not write the session's recordings\n");
      return 1;
    }
    tracks.push_back(path);
  }
  {
    // A recording that is copied whole.
    FILE* f = std::fopen((rec / "z-room.aif").c_str(), "wb");
    std::vector<char> buf(1 << 20);
    for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<char>(i * 31);
    for (uint64_t done = 0; done < each; done += buf.size()) std::fwrite(buf.data(), 1, buf.size(), f);
    std::fclose(f);
  }
  uint64_t total = 0;
  for (const auto& e : fs::directory_iterator(rec)) total += fs::file_size(e.path());
  std::printf("session pack of %.2f GiB, %s priority (%d rounds of the four in turns, medians (min–max)):\n",
              static_cast<double>(total) / (1 << 30), idle ? "lowest" : "normal", rounds);

  fs::create_directories(work / "pack");
  const std::vector<unsigned> thread_counts = {1u, 2u, 4u};
  Runs anchor;
  std::vector<Runs> packs(thread_counts.size());
  const fs::path first_pack = work / "pack" / "first.zip";
  std::uint64_t pack_bytes = 0;
  std::vector<std::function<void(int)>> steps;
  steps.emplace_back([&](int) {
    RunStats sum{};
    for (const auto& t : tracks) {
      const RunStats one = run_process(flac_tool(t, work / "tool.flac"));
      sum.seconds += one.seconds;
      sum.cpu_seconds += one.cpu_seconds;
      sum.peak_kib = std::max(sum.peak_kib, one.peak_kib);
    }
    anchor.add(sum);
  });
  for (std::size_t k = 0; k < thread_counts.size(); ++k) {
    steps.emplace_back([&, k](int) {
      const fs::path out = work / "pack" / ("session-" + std::to_string(thread_counts[k]) + ".zip");
      packs[k].add(run_process(
          {self, "--pack-child", rec.string(), out.string(), std::to_string(thread_counts[k]), idle ? "idle" : "normal"}));
      if (!fs::exists(first_pack)) {
        fs::rename(out, first_pack);
        pack_bytes = fs::file_size(first_pack);
      } else if (!same_bytes(first_pack, out)) {
        std::fprintf(stderr, "the pack on %u threads differs from the first pack\n", thread_counts[k]);
        std::exit(1);
      } else {
        fs::remove(out);
      }
    });
  }
  const lk::bench::LoadSpan pack_load = lk::bench::alternate(rounds, steps);
  fs::remove(work / "tool.flac");
  std::printf("  flac tool, the 11 WAV tracks one after another: %s s, CPU %s s, peak %s MiB\n",
              spread_text(anchor.seconds, 1).c_str(), spread_text(anchor.cpu, 1).c_str(),
              spread_text(anchor.peak_kib, 1, kMiB).c_str());
  for (std::size_t k = 0; k < thread_counts.size(); ++k) {
    const Runs& p = packs[k];
    std::printf("  %u thread%s: %s s, CPU %s s, peak %s MiB, speed-up %sx, flac/pack %s, pack %llu bytes\n",
                thread_counts[k], thread_counts[k] == 1 ? " " : "s", spread_text(p.seconds, 1).c_str(),
                spread_text(p.cpu, 1).c_str(), spread_text(p.peak_kib, 1, kMiB).c_str(),
                spread_text(lk::bench::ratios(packs[0].seconds, p.seconds)).c_str(),
                spread_text(lk::bench::ratios(anchor.seconds, p.seconds)).c_str(),
                static_cast<unsigned long long>(pack_bytes));
  }
  std::printf("  every pack on 1, 2 and 4 threads is the same bytes (%s)\n", lk::bench::load_text(pack_load).c_str());
  return 0;
}
