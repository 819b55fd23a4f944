// Hashing and upload speed against the standard tools, in one run.
//
// Generates a file (1 GiB unless a size in MiB is given), hashes it with the pipeline's
// sha256_file, with its content pass (the whole-file hash and each 4 MiB chunk's, from one
// read) and with `openssl dgst -sha256`, then uploads it with upload_recording to the fake web
// service running as a separate process over loopback, and PUTs the same bytes in the same
// chunks (same headers, one connection) with `curl`. Prints the speeds and their ratios (ours
// over the tool's), and the ratio that counts: the upload against the hash plus curl together,
// since an upload must hash the file before it may send a byte (at least 1.0 is the aim). Then
// the CPU seconds per GiB of both uploads (ours: every thread of this process, hashing
// included; curl: the child) set beside curl's plus three times the CPU of one hash of the
// file (the budget allows the whole-file hash, each chunk's digest in the same pass, and a
// third pass over each chunk when it is read for sending; the upload's own third pass is a
// much cheaper check), this process's peak resident memory and the load average, as the
// figures mean little on a busy machine. Last, outside the timings, it checks that the server
// refuses a chunk under a wrong checksum and fails curl's upload (announced with a made-up
// hash) at complete; the run fails otherwise.
//
// usage: lk_transfer_bench <larkspire-standin program> [size MiB]
#include <fcntl.h>
#include <stdlib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/codec/hex.hpp"
#include "bench/bench_process.hpp"
#include "common/crypto/sha256.hpp"
#include "common/platform/memory.hpp"
#include "runner/api/session.hpp"
#include "runner/state/keystore.hpp"
#include "runner/status/problems.hpp"
#include "runner/status/status.hpp"
#include "runner/upload/content_pass.hpp"
#include "runner/upload/hashing.hpp"
#include "runner/upload/uploader.hpp"
#include "testing/async.hpp"

extern char** environ;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// User plus system CPU seconds of this process (every thread), of the calling thread, or of
// the waited-for children.
double cpu_seconds(int who) {
  rusage ru{};
  getrusage(who, &ru);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

int run_quiet(const std::vector<std::string>& args) { return lk::bench::run_measured(args).status; }

// Writes a file of `size` bytes, 1 MiB at a time, each block as `fill` leaves it.
template <class Fill>
void write_blocks(const fs::path& path, std::uint64_t size, Fill fill) {
  std::ofstream out(path, std::ios::binary);
  std::vector<std::uint64_t> block(1 << 17);
  for (std::uint64_t left = size; left > 0;) {
    fill(block);
    const std::uint64_t n = std::min<std::uint64_t>(left, block.size() * 8);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    left -= n;
  }
}

}  // namespace

int main(int argc, char** argv) {
  lk::platform::bound_large_buffers();
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <larkspire-standin> [size MiB]\n", argv[0]);
    return 2;
  }
  const std::uint64_t mib = argc > 2 ? std::stoull(argv[2]) : 1024;
  const std::uint64_t size = mib << 20;
  // In memory where the system offers it: the service stores every chunk, and a disk that
  // throttles writes would be measured instead of the transfer.
  std::string tmpl = (access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + std::string("/lk-transfer-XXXXXX");
  const fs::path dir = mkdtemp(tmpl.data());
  const fs::path file = dir / "big.dawproject";
  {
    std::mt19937_64 rng(42);
    write_blocks(file, size, [&rng](std::vector<std::uint64_t>& block) {
      for (auto& w : block) w = rng();
    });
  }
  // Hashing: ours, then openssl's, on a warm cache.
  (void)lk::upload::sha256_file(file);
  const double hash_cpu0 = cpu_seconds(RUSAGE_THREAD);
  auto t0 = Clock::now();
  auto ours = lk::upload::sha256_file(file);
  const double hash_ours = seconds_since(t0);
  const double hash_cpu = cpu_seconds(RUSAGE_THREAD) - hash_cpu0;  // waits for a core not counted
  (void)lk::testing::run_async(lk::upload::hash_content(file, lk::upload::kLikelyChunkBytes));  // warm, as above
  const double pass_cpu0 = cpu_seconds(RUSAGE_SELF);
  t0 = Clock::now();
  auto pass = lk::testing::run_async(lk::upload::hash_content(file, lk::upload::kLikelyChunkBytes));
  const double pass_ours = seconds_since(t0);
  const double pass_cpu = cpu_seconds(RUSAGE_SELF) - pass_cpu0;
  const bool pass_agrees = pass && *pass && ours && (*pass)->sha256 == *ours;
  t0 = Clock::now();
  run_quiet({"openssl", "dgst", "-sha256", file.string()});
  const double hash_tool = seconds_since(t0);

  // The service in its own process.
  auto key = *lk::state::generate_device_key();
  const std::string device = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
  const auto pub = key.public_key();
  int to_child[2], from_child[2];
  // Close-on-exec: the server must hold only its own ends, or it never sees its input end.
  if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) return 1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&fa, from_child[1], 1);
  const std::string pub_hex = lk::codec::hex_encode(lk::ByteView(pub.data(), pub.size()));
  const std::string store = (dir / "server").string();
  char* sargs[] = {argv[1], const_cast<char*>(device.c_str()), const_cast<char*>(pub_hex.c_str()),
                   const_cast<char*>(store.c_str()), nullptr};
  pid_t server = 0;
  if (posix_spawn(&server, argv[1], &fa, nullptr, sargs, environ) != 0) return 1;
  close(to_child[0]);
  close(from_child[1]);
  char portbuf[32] = {};
  if (read(from_child[0], portbuf, sizeof portbuf - 1) <= 0) return 1;
  const std::string url = "http://127.0.0.1:" + std::to_string(std::atoi(portbuf));

  // Each upload's store is written into memory freed just before it: on a virtual machine,
  // memory never touched or handed back to the host costs far more to write the first time,
  // and curl's upload, coming second, would otherwise be timed on other memory than ours (its
  // time was seen to swing by half). So the chunks for curl's upload are written as files
  // before either upload, the room for ours is made by a file of its size written and removed,
  // and ours is removed before curl's upload.
  const std::uint64_t chunk = 4 << 20;
  const std::uint64_t chunks = (size + chunk - 1) / chunk;
  std::vector<std::string> sums;
  {
    std::ifstream in(file, std::ios::binary);
    std::vector<char> buf(chunk);
    for (std::uint64_t i = 0; i < chunks; ++i) {
      const std::uint64_t n = std::min(chunk, size - i * chunk);
      in.read(buf.data(), static_cast<std::streamsize>(n));
      std::ofstream(dir / ("c" + std::to_string(i)), std::ios::binary).write(buf.data(), static_cast<std::streamsize>(n));
      sums.push_back(lk::crypto::sha256_hex(lk::ByteView(reinterpret_cast<const std::uint8_t*>(buf.data()), n)));
    }
  }
  write_blocks(dir / "room", size, [](std::vector<std::uint64_t>&) {});
  fs::remove(dir / "room");
  auto client = std::make_shared<lk::api::DeviceClient>(*lk::api::new_api_client(url), device, key);
  auto stop = lk::async::make_stop_signal();
  lk::upload::UploadContext ctx(stop.receiver);
  ctx.send = lk::upload::device_sender(client);
  ctx.db = *lk::state::open_state_db(dir / "state.db");
  ctx.hub = lk::status::new_status_hub(url);
  auto item = *lk::upload::stat_upload_item(file);
  const std::string token = *lk::api::ensure_session(*client, false);  // sign in outside the timing
  const double cpu0 = cpu_seconds(RUSAGE_SELF);
  t0 = Clock::now();
  auto sent = lk::testing::run_async(lk::upload::upload_recording(ctx, item));
  const double up_ours = seconds_since(t0);
  const double cpu_ours = cpu_seconds(RUSAGE_SELF) - cpu0;
  if (!sent) {
    std::fprintf(stderr, "upload failed: %s\n", lk::status::fmt_upload_stop(sent.error()).c_str());
    return 1;
  }
  struct rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  const long peak_kib = ru.ru_maxrss;

  // The service keeps what an upload stored; ours goes before curl's upload (see above).
  for (const auto& entry : fs::directory_iterator(dir / "server"))
    if (entry.path().extension() == ".bin") fs::remove(entry.path());

  const std::string create = "{\"kind\":\"dawproject\",\"size\":" + std::to_string(size) + ",\"sha256\":\"" +
                             std::string(64, '0') + "\",\"display_name\":\"curl\"}";
  lk::api::ApiRequest req = lk::api::new_api_request("POST", "/api/v1/uploads");
  req.json = create;
  auto created = lk::api::send_authenticated(*client, req);
  if (!created) return 1;
  const std::string body = created->body;
  const auto id_at = body.find("\"upload_id\":\"") + 13;
  const std::string id = body.substr(id_at, body.find('"', id_at) - id_at);
  const fs::path config = dir / "curl.conf";
  {
    std::ofstream conf(config);
    for (std::uint64_t i = 0; i < chunks; ++i) {
      if (i) conf << "next\n";
      conf << "url = \"" << url << "/api/v1/uploads/" << id << "/chunks/" << i << "\"\n"
           << "upload-file = \"" << (dir / ("c" + std::to_string(i))).string() << "\"\n"
           << "header = \"Authorization: Bearer " << token << "\"\n"
           << "header = \"X-Chunk-SHA256: " << sums[i] << "\"\n"
           << "header = \"Content-Type: application/octet-stream\"\n"
           << "header = \"Expect:\"\n"
           << "silent\nfail\n";
    }
  }
  const double child0 = cpu_seconds(RUSAGE_CHILDREN);
  t0 = Clock::now();
  const int curl_status = run_quiet({"curl", "-K", config.string()});
  const double up_tool = seconds_since(t0);
  const double cpu_tool = cpu_seconds(RUSAGE_CHILDREN) - child0;

  // The server is an honest one, outside the timings: a chunk under a wrong checksum is refused,
  // and curl's upload, announced with a made-up hash, fails its verification at complete.
  bool honest = false;
  {
    lk::api::ApiRequest wrong = lk::api::new_api_request("PUT", "/api/v1/uploads/" + id + "/chunks/0");
    wrong.headers.emplace_back("X-Chunk-SHA256", std::string(64, '0'));
    wrong.headers.emplace_back("Content-Type", "application/octet-stream");
    wrong.body = std::make_shared<const std::string>(static_cast<std::size_t>(std::min(chunk, size)), 'x');
    auto refused = lk::api::send_authenticated(*client, wrong);
    const auto* status = refused ? nullptr : refused.error().as<lk::api::StatusError>();
    auto completed = lk::api::send_authenticated(*client, lk::api::new_api_request("POST", "/api/v1/uploads/" + id + "/complete"));
    auto after = lk::api::send_authenticated(*client, lk::api::new_api_request("GET", "/api/v1/uploads/" + id));
    honest = status && status->code == 400 && completed && after &&
             after->body.find("\"state\":\"failed\"") != std::string::npos;
  }

  close(to_child[1]);
  waitpid(server, nullptr, 0);
  fs::remove_all(dir);

  const double mb = static_cast<double>(size) / (1 << 20);
  std::printf("file: %llu MiB, chunks of 4 MiB, in %s\n", static_cast<unsigned long long>(mib),
              dir.parent_path().c_str());
  std::printf("hash  ours %.2f s (%.0f MiB/s)  openssl %.2f s (%.0f MiB/s)  ratio %.2f\n", hash_ours, mb / hash_ours,
              hash_tool, mb / hash_tool, hash_tool / hash_ours);
  std::printf("content pass (whole file and each chunk) %.2f s (%.0f MiB/s), CPU %.2f s/GiB, same hash: %s\n", pass_ours,
              mb / pass_ours, pass_cpu / (static_cast<double>(size) / (1ull << 30)), pass_agrees ? "yes" : "NO");
  const double gib = static_cast<double>(size) / (1ull << 30);
  std::printf("upload ours %.2f s (%.0f MiB/s)  curl %.2f s (%.0f MiB/s, exit %d)  throughput ratio %.2f\n", up_ours,
              mb / up_ours, up_tool, mb / up_tool, curl_status, up_tool / up_ours);
  std::printf("upload against openssl + curl: %.2f s / %.2f s  ratio %.2f (aim: at least 1.00)\n", up_ours,
              hash_tool + up_tool, (hash_tool + up_tool) / up_ours);
  const double budget = cpu_tool + 3 * hash_cpu;
  std::printf("upload CPU ours %.2f s/GiB  curl %.2f s/GiB  curl + 3 hashes %.2f s/GiB  ours/(curl + 3 hashes) %.2f "
              "(aim: at most 1.00)\n",
              cpu_ours / gib, cpu_tool / gib, budget / gib, cpu_ours / budget);
  std::printf("uploader peak resident memory: %.1f MiB\n", peak_kib / 1024.0);
  double load[3] = {};
  if (getloadavg(load, 3) == 3) std::printf("load average %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  std::printf("server refuses a wrong chunk and verifies at complete: %s\n", honest ? "yes" : "NO");
  return ours && pass_agrees && honest ? 0 : 1;
}
