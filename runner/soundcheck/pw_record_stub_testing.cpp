// A stand-in for `pw-record` in the capture tests: records how it was called and plays a
// scripted signal as raw little-endian 32-bit floats on standard output.
//
//   lk_pw_record_stub_testing --args-out FILE --signal WAVE[,WAVE...] (--frames N | --forever)
//                             [--pace-ms MS] -- <the arguments pw-record was given>
//
// FILE receives the pw-record arguments, one per line; then FILE.pid appears with this
// process's id.
// Each WAVE is one channel: "sine:A" (1000 Hz, amplitude A), "square:A" (1000 Hz, ±A) or
// "const:A". --frames ends after N frames; --forever keeps writing until it is killed or its
// reader goes away. --pace-ms sleeps that long after every 4800 frames.
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Wave {
  std::string kind;
  float amp = 0;
};

float sample(const Wave& w, std::uint64_t n) {
  constexpr int kPeriod = 48;  // 1000 Hz at 48000 Hz
  if (w.kind == "sine") {
    return w.amp * static_cast<float>(std::sin(2.0 * std::numbers::pi * static_cast<double>(n % kPeriod) / kPeriod));
  }
  if (w.kind == "square") return (n % kPeriod) < kPeriod / 2 ? w.amp : -w.amp;
  return w.amp;
}

bool write_all(const std::vector<unsigned char>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(1, bytes.data() + done, bytes.size() - done);
    if (n < 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

int usage() {
  std::fputs("usage: lk_pw_record_stub_testing --args-out FILE --signal WAVES (--frames N | --forever) [--pace-ms MS] -- ARGS\n",
             stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string args_out;
  std::vector<Wave> waves;
  long long frames = -1;
  int pace_ms = 0;
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (i + 1 >= argc && a != "--forever") return usage();
    if (a == "--args-out") {
      args_out = argv[++i];
    } else if (a == "--signal") {
      std::string spec = argv[++i];
      for (std::size_t at = 0; at <= spec.size();) {
        std::size_t end = spec.find(',', at);
        if (end == std::string::npos) end = spec.size();
        std::string one = spec.substr(at, end - at);
        std::size_t colon = one.find(':');
        if (colon == std::string::npos) return usage();
        waves.push_back({one.substr(0, colon), std::strtof(one.c_str() + colon + 1, nullptr)});
        at = end + 1;
      }
    } else if (a == "--frames") {
      frames = std::atoll(argv[++i]);
    } else if (a == "--forever") {
      frames = -1;
    } else if (a == "--pace-ms") {
      pace_ms = std::atoi(argv[++i]);
    } else {
      return usage();
    }
  }
  if (args_out.empty() || waves.empty()) return usage();
  {
    std::ofstream out(args_out);
    for (; i < argc; ++i) out << argv[i] << '\n';
  }
  {
    // The id file appears whole, and only once the arguments are on disk.
    std::ofstream(args_out + ".pid.tmp") << ::getpid() << '\n';
    std::rename((args_out + ".pid.tmp").c_str(), (args_out + ".pid").c_str());
  }

  constexpr std::uint64_t kBlock = 4800;
  std::vector<unsigned char> bytes;
  for (std::uint64_t n = 0; frames < 0 || n < static_cast<std::uint64_t>(frames); ++n) {
    for (const Wave& w : waves) {
      std::uint32_t bits;
      float s = sample(w, n);
      std::memcpy(&bits, &s, 4);
      for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<unsigned char>(bits >> (8 * b)));
    }
    if ((n + 1) % kBlock == 0) {
      if (!write_all(bytes)) return 1;
      bytes.clear();
      if (pace_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pace_ms));
    }
  }
  return write_all(bytes) ? 0 : 1;
}
