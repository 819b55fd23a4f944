// Hashing and upload speed against the standard tools, in one run.
//
// Generates a file (1 GiB unless a size in MiB is given) and takes every figure in rounds (at
// least five), ours and the tools' in turns within each round, each ratio taken within its
// round and printed as the median with its spread (min–max), beside the load average:
// - hashing: the pipeline's sha256_file against `openssl dgst -sha256`, and its content pass
//   (the whole-file hash and each 4 MiB chunk's, from one read) on its own;
// - upload: upload_recording to the stand-in web service, a separate process over loopback,
//   against `openssl dgst -sha256` of the file followed by `curl` PUTting the same bytes in the
//   same chunks (same headers, one connection), since an upload must hash the file before it
//   may send a byte. Prints the speeds, curl's throughput over ours and the ratio that counts:
//   openssl plus curl over our upload (at least 1.0 is the aim). Then the CPU seconds per GiB
//   of both uploads (ours: every thread of this process, hashing included; curl: the child) set
//   beside curl's plus three times the CPU of one hash of the file (the budget allows the
//   whole-file hash, each chunk's digest in the same pass, and a third pass over each chunk
//   when it is read for sending; the upload's own third pass is a much cheaper check), and the
//   uploader's peak resident memory during its uploads.
// Each upload sends new content (the file's first eight bytes hold the round's number) under a
// fresh state database, so none is a duplicate or a resumption. After each curl upload,
// outside the timings, it checks that the server refuses a chunk under a wrong checksum and
// fails curl's upload (announced with a made-up hash) at complete; the run fails otherwise.
// Every wait is bounded (a tool, an upload, the service's start and end); what was stopped is
// printed.
//
// usage: lk_transfer_bench <larkspire-standin program> [size MiB] [rounds]
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_process.hpp"
#include "bench/bench_time.hpp"
#include "common/codec/hex.hpp"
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
using lk::bench::spread_text;

namespace {

constexpr auto kToolLimit = std::chrono::minutes(10);
constexpr auto kUploadLimit = std::chrono::minutes(10);
constexpr auto kServerLimit = std::chrono::seconds(10);

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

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

// A tool's run; a failed one ends the benchmark with the reason.
lk::bench::ProcessRun run_tool(const std::vector<std::string>& args) {
  auto r = lk::bench::run_measured(args, true, kToolLimit);
  if (r.status != 0) {
    std::fprintf(stderr, "%s %s\n", args[0].c_str(), lk::bench::failure_text(r).c_str());
    std::exit(1);
  }
  return r;
}

// The stand-in web service as a process of its own: its pid, the write end of its standard
// input (closing it ends the service) and its address.
struct StandIn {
  pid_t pid = 0;
  int input = -1;
  std::string url;
};

std::optional<StandIn> start_stand_in(const char* program, const std::string& device, const std::string& pub_hex,
                                      const fs::path& store) {
  int to_child[2], from_child[2];
  // Close-on-exec: the server must hold only its own ends, or it never sees its input end.
  if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&fa, from_child[1], 1);
  char* sargs[] = {const_cast<char*>(program), const_cast<char*>(device.c_str()), const_cast<char*>(pub_hex.c_str()),
                   const_cast<char*>(store.c_str()), nullptr};
  StandIn s;
  const int spawned = posix_spawn(&s.pid, program, &fa, nullptr, sargs, environ);
  posix_spawn_file_actions_destroy(&fa);
  close(to_child[0]);
  close(from_child[1]);
  s.input = to_child[1];
  if (spawned != 0) return std::nullopt;
  char portbuf[32] = {};
  pollfd p{from_child[0], POLLIN, 0};
  const bool told = poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kServerLimit).count())) == 1 &&
                    read(from_child[0], portbuf, sizeof portbuf - 1) > 0;
  close(from_child[0]);
  if (!told) {
    std::fprintf(stderr, "the stand-in did not print its port within %lld s\n",
                 static_cast<long long>(kServerLimit.count()));
    close(s.input);
    lk::bench::end_child(s.pid, std::chrono::milliseconds(0));
    return std::nullopt;
  }
  s.url = "http://127.0.0.1:" + std::to_string(std::atoi(portbuf));
  return s;
}

// The server keeps every upload's bytes; each upload's store is written into memory freed just
// before it. On a virtual machine, memory never touched or handed back to the host costs far
// more to write the first time, and an upload timed on other memory than the one before it
// was seen to swing by half. So before each upload the stored uploads go, and room of the
// file's size is written and removed.
void free_store_and_make_room(const fs::path& dir, std::uint64_t size) {
  for (const auto& entry : fs::directory_iterator(dir / "server"))
    if (entry.path().extension() == ".bin") fs::remove(entry.path());
  write_blocks(dir / "room", size, [](std::vector<std::uint64_t>&) {});
  fs::remove(dir / "room");
}

// Gives the file new content (its first eight bytes), so the server holds no upload of it.
void mark_round(const fs::path& file, std::uint64_t round) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  const bool written = fd >= 0 && ::pwrite(fd, &round, sizeof round, 0) == static_cast<ssize_t>(sizeof round);
  if (fd >= 0) ::close(fd);
  if (!written) {
    std::fprintf(stderr, "cannot write %s\n", file.c_str());
    std::exit(1);
  }
}

// Outside the timings: the server refuses a chunk under a wrong checksum, and an upload (curl's,
// announced with a made-up hash) fails its verification at complete.
bool server_is_honest(lk::api::DeviceClient& client, const std::string& id, std::uint64_t chunk_bytes) {
  lk::api::ApiRequest wrong = lk::api::new_api_request("PUT", "/api/v1/uploads/" + id + "/chunks/0");
  wrong.headers.emplace_back("X-Chunk-SHA256", std::string(64, '0'));
  wrong.headers.emplace_back("Content-Type", "application/octet-stream");
  wrong.body = std::make_shared<const std::string>(static_cast<std::size_t>(chunk_bytes), 'x');
  auto refused = lk::api::send_authenticated(client, wrong);
  const auto* status = refused ? nullptr : refused.error().as<lk::api::StatusError>();
  auto completed =
      lk::api::send_authenticated(client, lk::api::new_api_request("POST", "/api/v1/uploads/" + id + "/complete"));
  auto after = lk::api::send_authenticated(client, lk::api::new_api_request("GET", "/api/v1/uploads/" + id));
  return status && status->code == 400 && completed && after &&
         after->body.find("\"state\":\"failed\"") != std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
  lk::platform::bound_large_buffers();
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <larkspire-standin> [size MiB] [rounds]\n", argv[0]);
    return 2;
  }
  const std::uint64_t mib = argc > 2 ? std::stoull(argv[2]) : 1024;
  const std::uint64_t size = mib << 20;
  const int rounds = lk::bench::rounds_from(argc > 3 ? argv[3] : nullptr, lk::bench::kMinRounds);
  // In memory where the system offers it: the service stores every chunk, and a disk that
  // throttles writes would be measured instead of the transfer.
  std::string tmpl = (access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + std::string("/lk-transfer-XXXXXX");
  static fs::path dir;  // removed however the run ends: it holds a few times the file's size in memory
  dir = mkdtemp(tmpl.data());
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(dir, ec);
  });
  const fs::path file = dir / "big.dawproject";
  {
    std::mt19937_64 rng(42);
    write_blocks(file, size, [&rng](std::vector<std::uint64_t>& block) {
      for (auto& w : block) w = rng();
    });
  }

  // Hashing, on a warm cache: ours, openssl's and the content pass in turns.
  (void)lk::upload::sha256_file(file);
  (void)lk::testing::run_async(lk::upload::hash_content(file, lk::upload::kLikelyChunkBytes));
  std::vector<double> hash_ours, hash_tool, hash_cpu, pass_s, pass_cpu;
  bool pass_agrees = true;
  std::optional<std::string> ours_digest;
  const lk::bench::LoadSpan hash_load = lk::bench::alternate(
      rounds,
      {[&](int) {
         const double cpu0 = lk::bench::thread_cpu_seconds();
         const auto t0 = Clock::now();
         auto ours = lk::upload::sha256_file(file);
         hash_ours.push_back(seconds_since(t0));
         hash_cpu.push_back(lk::bench::thread_cpu_seconds() - cpu0);  // waits for a core not counted
         if (!ours) std::exit(1);
         ours_digest = *ours;
       },
       [&](int) { hash_tool.push_back(run_tool({"openssl", "dgst", "-sha256", file.string()}).seconds); },
       [&](int) {
         const double cpu0 = lk::bench::process_cpu_seconds();
         const auto t0 = Clock::now();
         auto pass = lk::testing::run_async(lk::upload::hash_content(file, lk::upload::kLikelyChunkBytes));
         pass_s.push_back(seconds_since(t0));
         pass_cpu.push_back(lk::bench::process_cpu_seconds() - cpu0);
         pass_agrees = pass_agrees && pass && *pass && ours_digest && (*pass)->sha256 == *ours_digest;
       }});

  // The service in its own process.
  auto key = *lk::state::generate_device_key();
  const std::string device = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
  const auto pub = key.public_key();
  const std::string pub_hex = lk::codec::hex_encode(lk::ByteView(pub.data(), pub.size()));
  const auto server = start_stand_in(argv[1], device, pub_hex, dir / "server");
  if (!server) return 1;
  const std::string& url = server->url;

  // curl's chunks, as files written once.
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
  auto client = std::make_shared<lk::api::DeviceClient>(*lk::api::new_api_client(url), device, key);
  const std::string token = *lk::api::ensure_session(*client, false);  // sign in outside the timing

  std::vector<double> up_ours, cpu_ours, peak_ours, up_tool, cpu_tool, up_hash, up_peer;
  bool honest = true, sent_all = true;
  const lk::bench::LoadSpan upload_load = lk::bench::alternate(
      rounds,
      {[&](int round) {
         mark_round(file, static_cast<std::uint64_t>(round) + 1);
         free_store_and_make_room(dir, size);
         auto stop = lk::async::make_stop_signal();
         lk::upload::UploadContext ctx(stop.receiver);
         ctx.send = lk::upload::device_sender(client);
         ctx.db = *lk::state::open_state_db(dir / ("state-" + std::to_string(round) + ".db"));
         ctx.hub = lk::status::new_status_hub(url);
         auto item = *lk::upload::stat_upload_item(file);
         lk::bench::reset_peak_memory();
         const double cpu0 = lk::bench::process_cpu_seconds();
         const auto t0 = Clock::now();
         lk::bench::Alarm limit(kUploadLimit, [&stop] { lk::async::raise_stop(*stop.sender); });
         auto sent = lk::testing::run_async(lk::upload::upload_recording(ctx, item));
         const bool stopped = limit.disarm();
         up_ours.push_back(seconds_since(t0));
         cpu_ours.push_back(lk::bench::process_cpu_seconds() - cpu0);
         peak_ours.push_back(static_cast<double>(lk::bench::own_peak_kib()));
         if (!sent || sent->kind != lk::upload::UploadOutcome::Kind::Done) {
           std::fprintf(stderr, "upload %s: %s\n", stopped ? "stopped at the time limit" : "failed",
                        sent ? lk::upload::debug_text(*sent).c_str() : lk::status::fmt_upload_stop(sent.error()).c_str());
           sent_all = false;
         }
       },
       [&](int) {
         free_store_and_make_room(dir, size);
         const std::string create = "{\"kind\":\"dawproject\",\"size\":" + std::to_string(size) + ",\"sha256\":\"" +
                                    std::string(64, '0') + "\",\"display_name\":\"curl\"}";
         lk::api::ApiRequest req = lk::api::new_api_request("POST", "/api/v1/uploads");
         req.json = create;
         auto created = lk::api::send_authenticated(*client, req);
         if (!created) std::exit(1);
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
         const auto hashed = run_tool({"openssl", "dgst", "-sha256", file.string()});
         const auto curl = run_tool({"curl", "-K", config.string()});
         up_hash.push_back(hashed.seconds);
         up_tool.push_back(curl.seconds);
         up_peer.push_back(hashed.seconds + curl.seconds);
         cpu_tool.push_back(curl.cpu_seconds);
         honest = server_is_honest(*client, id, std::min(chunk, size)) && honest;
       }});

  close(server->input);
  if (!lk::bench::end_child(server->pid, kServerLimit))
    std::printf("(the stand-in had not ended %lld s after its input closed; it was killed)\n",
                static_cast<long long>(kServerLimit.count()));

  const double mb = static_cast<double>(size) / (1 << 20);
  const double gib = static_cast<double>(size) / (1ull << 30);
  using lk::bench::median;
  std::printf("file: %llu MiB, chunks of 4 MiB, in %s; %d rounds, ours and the tools in turns: medians (min–max)\n",
              static_cast<unsigned long long>(mib), dir.parent_path().c_str(), rounds);
  std::printf("hash  ours %s s (%.0f MiB/s)  openssl %s s (%.0f MiB/s)  ratio %s (%s)\n", spread_text(hash_ours).c_str(),
              mb / median(hash_ours), spread_text(hash_tool).c_str(), mb / median(hash_tool),
              spread_text(lk::bench::ratios(hash_tool, hash_ours)).c_str(), lk::bench::load_text(hash_load).c_str());
  std::printf("content pass (whole file and each chunk) %s s (%.0f MiB/s), CPU %s s/GiB, same hash: %s\n",
              spread_text(pass_s).c_str(), mb / median(pass_s), spread_text(pass_cpu, 2, 1 / gib).c_str(),
              pass_agrees ? "yes" : "NO");
  std::printf("upload ours %s s (%.0f MiB/s)  curl %s s (%.0f MiB/s)  throughput ratio %s\n",
              spread_text(up_ours).c_str(), mb / median(up_ours), spread_text(up_tool).c_str(), mb / median(up_tool),
              spread_text(lk::bench::ratios(up_tool, up_ours)).c_str());
  std::printf("upload against openssl + curl: %s s / %s s (openssl %s s)  ratio %s (aim: at least 1.00; %s)\n",
              spread_text(up_ours).c_str(), spread_text(up_peer).c_str(), spread_text(up_hash).c_str(),
              spread_text(lk::bench::ratios(up_peer, up_ours)).c_str(), lk::bench::load_text(upload_load).c_str());
  std::vector<double> budget;
  for (double c : cpu_tool) budget.push_back(c + 3 * median(hash_cpu));
  std::printf("upload CPU ours %s s/GiB  curl %s s/GiB  curl + 3 hashes %s s/GiB  ours/(curl + 3 hashes) %s "
              "(aim: at most 1.00)\n",
              spread_text(cpu_ours, 2, 1 / gib).c_str(), spread_text(cpu_tool, 2, 1 / gib).c_str(),
              spread_text(budget, 2, 1 / gib).c_str(), spread_text(lk::bench::ratios(cpu_ours, budget)).c_str());
  std::printf("uploader peak resident memory during its uploads: %s MiB\n", spread_text(peak_ours, 1, 1 / 1024.0).c_str());
  double load[3] = {};
  if (getloadavg(load, 3) == 3) std::printf("load average %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  std::printf("server refuses a wrong chunk and verifies at complete: %s\n", honest ? "yes" : "NO");
  return ours_digest && pass_agrees && honest && sent_all ? 0 : 1;
}
