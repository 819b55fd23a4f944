// Helpers of the upload tests: WAV fixtures, ZIP reading through libzip and running the
// standard command-line tools on the files the tests make.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "runner/pack/session_file.hpp"
#include "runner/pack/wav.hpp"

namespace lk::upload::test {

// Writes a WAV file with our writer; aborts the test on failure.
void write_wav(const std::filesystem::path& path, const WavSpec& spec, const std::vector<int32_t>& samples);
void write_float_wav(const std::filesystem::path& path, uint16_t channels, uint32_t rate,
                     const std::vector<float>& samples);
WavSpec int_spec(uint16_t channels, uint32_t rate, uint16_t bits);

// A deterministic pseudo-random signal of `frames` x `channels` samples within `bits`.
std::vector<int32_t> signal(uint64_t frames, uint16_t channels, uint16_t bits, uint32_t seed = 1);

// A session's recording of track "T": `file` from `start` to `end` seconds, or all of it.
SessionRecording session_recording(const std::string& source, std::optional<std::filesystem::path> file,
                                   double start = 0, double end = 1, bool whole = false);

struct ZipMember {
  std::string name;
  std::string data;
};
// Every member of the archive, in archive order, read through libzip.
std::vector<ZipMember> read_zip(const std::filesystem::path& path);
// Writes an archive of these members with our writer; no members gives the bare end record.
void write_zip(const std::filesystem::path& path, const std::vector<ZipMember>& members);

// Runs a shell command line made of fixed text and quoted test paths; returns the exit status
// and fills `output` with standard output and error.
int run(const std::string& command, std::string* output = nullptr);
std::string quote(const std::filesystem::path& p);
// Checks the archive with `unzip -t` and `zipinfo -v` (each must succeed) and returns what
// zipinfo printed.
std::string expect_tools_accept(const std::filesystem::path& zip);

// Decodes a FLAC file with the flac tool into little-endian signed samples of `bytes` each,
// returned sign-extended; fails the test when the tool fails (which includes an MD5 mismatch).
std::vector<int32_t> decode_flac(const std::filesystem::path& flac, int bytes);

}  // namespace lk::upload::test
