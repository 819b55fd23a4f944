// The capture against stand-ins for pw-dump (scripts) and pw-record (lk_pw_record_stub_testing)
// placed first and alone on PATH, through real child processes, pipes and the reader thread.
#include "runner/soundcheck/capture.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/eventually.hpp"
#include "testing/hermetic.hpp"

namespace lk::soundcheck {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lk::testing::eventually;
using lk::testing::make_temp_dir;
using lk::testing::read_file;
using lk::testing::write_file;

// The dump, the expected node and the expected recorder arguments all take the name from here, so
// they cannot drift apart.
constexpr const char* kNodeName = "alsa_input.usb-Acme_Box_4-00.multichannel-input";

// A dump with a built-in stereo input and a USB interface of `channels` channels.
std::string dump_text(int channels = 2) {
  // The built-in input comes first and has two channels as well, so with the default count the
  // second node can win only by being USB.
  return std::string(R"([
  {"id":30,"type":"PipeWire:Interface:Device","info":{"props":{"device.name":"alsa_card.usb-Acme"}}},
  {"id":41,"type":"PipeWire:Interface:Node","info":{"props":{"media.class":"Audio/Source",
   "node.name":"alsa_input.pci-0000_00_1f.3.analog-stereo","audio.channels":2}}},
  {"id":42,"type":"PipeWire:Interface:Node","info":{"props":{"media.class":"Audio/Source",
   "node.name":")") + kNodeName + R"(","node.description":"Acme Box 4","audio.channels":)" +
         std::to_string(channels) + R"(,"device.bus":"usb"}}}
])";
}
const std::string kDump = dump_text();
// Matches the default `dump_text()`. A test that uses another channel count has to adjust a copy.
const CaptureNode kNode{kNodeName, "Acme Box 4", "Acme_Box_4", 2, true};

// The count includes the descriptor that the directory iteration itself holds. Since that one is
// in both the before and the after count, the two still compare exactly.
std::size_t open_fds() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// `args_file` is built from `work`, so it has to be declared after it: members are initialised in
// the order of declaration.
struct Rig {
  fs::path bin = make_temp_dir("bin");
  fs::path work = make_temp_dir("work");
  fs::path args_file = work / "pw-record.args";

  // Replaces PATH for the whole test process, which the child processes inherit. The scripts must
  // therefore call tools such as /bin/cat by their full path.
  Rig() { ::setenv("PATH", bin.c_str(), 1); }

  void script(const std::string& name, const std::string& body) {
    write_file(bin / name, "#!/bin/sh\n" + body + "\n");
    // Without the execute permission the script could not be started, and each test would see a
    // missing program instead.
    fs::permissions(bin / name, fs::perms::owner_all);
  }
  void dump(const std::string& text) {
    write_file(work / "dump.json", text);
    script("pw-dump", "exec /bin/cat '" + (work / "dump.json").string() + "'");
  }
  // pw-record plays `signal` (one wave per channel) for `frames` frames, or "forever".
  void recorder(const std::string& signal, const std::string& length) {
    // `exec` keeps the shell's process id, so the process the capture started is the stub itself
    // and not a shell waiting for it. "$@" hands on the capture's arguments unchanged, behind
    // `--`.
    script("pw-record", std::string("exec '") + LK_PW_RECORD_STUB + "' --args-out '" + args_file.string() +
                            "' --signal " + signal + " " + length + " -- \"$@\"");
  }
  // The recorder's process id, once it has written down its arguments.
  pid_t recorder_pid() {
    fs::path pid_file = args_file.string() + ".pid";
    // The -1 must not reach `kill`, where it would address every process the user may signal;
    // callers therefore assert an id above 0.
    if (!eventually([&] { return fs::exists(pid_file); })) return -1;
    return static_cast<pid_t>(std::atoi(read_file(pid_file).c_str()));
  }
  // Drains until at least `n` blocks came.
  std::vector<ReadingBlock> blocks(LevelSource& s, std::size_t n) {
    std::vector<ReadingBlock> got;
    // Blocks from several drains are added up, because one drain takes only what is waiting at
    // that moment. The result can hold more than `n`.
    EXPECT_TRUE(eventually([&] {
      auto more = s.drain_readings();
      got.insert(got.end(), more.begin(), more.end());
      return got.size() >= n;
    }));
    return got;
  }
};

// A working recorder is installed throughout, so a null result must come from the discovery. The
// missing argument file shows that the recorder never ran.
TEST(LevelCapture, DiscoveryThatFailsGivesNoCaptureAndStartsNoRecorder) {
  struct Case {
    const char* what;
    std::string pw_dump;  // the script's body; empty: no pw-dump on PATH
  };
  Rig r;
  r.recorder("const:0.5", "--forever");
  write_file(r.work / "dump.json", kDump);
  const std::string dump_path = (r.work / "dump.json").string();
  // "exits 1", "JSON and more" and "hangs" print a complete, usable dump first. They are refused
  // for the exit status, the trailing text or the timeout alone.
  const Case cases[] = {
      {"missing", ""},
      {"exits 1", "/bin/cat '" + dump_path + "'\nexit 1"},
      {"not JSON", "echo not json"},
      {"JSON and more", "/bin/cat '" + dump_path + "'\necho '[]'"},
      {"no suitable node", "echo '[{\"type\":\"PipeWire:Interface:Node\",\"info\":{\"props\":{}}}]'"},
      {"a channel count no interface has",
       "echo '[{\"type\":\"PipeWire:Interface:Node\",\"info\":{\"props\":{\"media.class\":\"Audio/Source\","
       "\"node.name\":\"alsa_input.usb-X-00.in\",\"audio.channels\":100000000}}}]'"},
      {"hangs", "/bin/cat '" + dump_path + "'\n/bin/sleep 60"},
  };
  for (const auto& c : cases) {
    fs::remove(r.bin / "pw-dump");
    if (!c.pw_dump.empty()) r.script("pw-dump", c.pw_dump);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(open_pipewire_capture(300ms), nullptr) << c.what;
    // The bound lies far above the 300 ms timeout, to allow for a slow machine, and far below the
    // 60 s sleep, so waiting for the script to end would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << c.what;
    EXPECT_FALSE(fs::exists(r.args_file)) << c.what;
  }
}

TEST(LevelCapture, RecordsTheChosenNodeWithExactlyTheseArguments) {
  Rig r;
  r.dump(dump_text(6));
  r.recorder("const:0.5,const:0.5,const:0,const:0,const:0,const:0", "--forever");
  auto source = open_pipewire_capture();
  ASSERT_NE(source, nullptr);
  CaptureNode six = kNode;
  six.channels = 6;
  EXPECT_EQ(source->capture_node(), six);
  // Waiting for the process id also waits for the argument file that is read next.
  ASSERT_GT(r.recorder_pid(), 0);
  EXPECT_EQ(read_file(r.args_file), std::string("--target\n") + kNodeName +
                                        "\n--rate\n48000\n--channels\n6\n--format\nf32\n--latency\n100ms\n-\n");
}

TEST(LevelCapture, MetersTheStreamAndEndsAfterTheLastBlockIsTaken) {
  Rig r;
  r.dump(kDump);
  // A 1000 Hz sine of amplitude 0.5 on channel 1, a square wave of ±0.25 on channel 2, four
  // blocks and a partial one; then pw-record ends.
  r.recorder("sine:0.5,square:0.25", "--frames " + std::to_string(4 * 4800 + 100));
  std::size_t fds_before = open_fds();
  auto source = open_pipewire_capture();
  ASSERT_NE(source, nullptr);

  // Once the reader has left, the blocks are still waiting: the capture has not ended yet.
  ASSERT_TRUE(eventually([] { return running_level_readers() == 0; }));
  EXPECT_FALSE(source->capture_ended());
  auto blocks = source->drain_readings();
  EXPECT_TRUE(source->capture_ended());
  ASSERT_EQ(blocks.size(), 4u);
  for (const auto& b : blocks) {
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[0].channel, 1u);
    // Peak: 20·log10(0.5) = -6.02 dB. The RMS of a sine is its amplitude divided by √2, here 0.354
    // or -9.03 dB. For the square wave below both are 0.25, or -12.04 dB.
    EXPECT_NEAR(b[0].peak_db, -6.0206f, 0.01f);
    EXPECT_NEAR(b[0].rms_db, -9.0309f, 0.01f);
    EXPECT_EQ(b[1].channel, 2u);
    EXPECT_NEAR(b[1].peak_db, -12.0412f, 0.01f);
    EXPECT_NEAR(b[1].rms_db, -12.0412f, 0.01f);
  }
  EXPECT_TRUE(source->drain_readings().empty());
  EXPECT_TRUE(source->capture_ended());
  source.reset();
  EXPECT_EQ(open_fds(), fds_before) << "the pipe's read end was closed";
}

TEST(LevelCapture, DestroyingTheSourceStopsTheRecorderAndTheReader) {
  Rig r;
  r.dump(kDump);
  r.recorder("sine:0.5,const:0.1", "--forever --pace-ms 5");
  std::size_t fds_before = open_fds();
  auto source = open_pipewire_capture();
  ASSERT_NE(source, nullptr);
  pid_t pid = r.recorder_pid();
  ASSERT_GT(pid, 0);
  // Three blocks prove that the recorder and the reader are both at work before they are stopped.
  r.blocks(*source, 3);
  EXPECT_FALSE(source->capture_ended());
  EXPECT_EQ(running_level_readers(), 1u);

  source.reset();
  // Reaped at once: no process and no zombie is left with that id.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  // The reader may leave a little after the source is gone, so the descriptors are counted only
  // once it has.
  EXPECT_TRUE(eventually([] { return running_level_readers() == 0; }));
  EXPECT_EQ(open_fds(), fds_before) << "the reader closed the pipe's read end";
}

TEST(LevelCapture, ARecorderThatCannotStartGivesNoCapture) {
  Rig r;
  r.dump(kDump);  // and no pw-record on PATH
  std::size_t fds_before = open_fds();
  EXPECT_EQ(open_pipewire_capture(), nullptr);
  // The direct start skips the discovery, so both ways in are checked against the missing program.
  EXPECT_EQ(start_level_capture(kNode), nullptr);
  EXPECT_EQ(running_level_readers(), 0u);
  EXPECT_EQ(open_fds(), fds_before);
}

TEST(LevelCapture, ARecorderThatEndsAtOnceEndsTheCapture) {
  Rig r;
  r.dump(kDump);
  // Unlike a missing program this one does start, so a source is returned and the failure shows
  // only as a stream that ends without data.
  r.script("pw-record", "exit 0");
  auto source = open_pipewire_capture();
  ASSERT_NE(source, nullptr);
  EXPECT_TRUE(eventually([&] {
    // Draining comes before the question on each round, and no round may yield a block: an empty
    // stream must not produce a reading.
    EXPECT_TRUE(source->drain_readings().empty());
    return source->capture_ended();
  }));
}

}  // namespace
}  // namespace lk::soundcheck
