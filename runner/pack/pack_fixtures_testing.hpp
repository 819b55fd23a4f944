// Helpers of the upload tests: WAV fixtures, ZIP reading through libzip and running the
// standard command-line tools on the files the tests make.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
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

// A member of an archive made byte by byte, for the ZIP readers' tests: its local header, its
// data (and data descriptor), and its central header name the same values unless told
// otherwise. Method 8 deflates `data`; any other method writes `data` as it stands under that
// number.
struct CraftedMember {
  std::string name;
  std::string data;
  std::uint16_t method = 0;
  bool bad_crc = false;      // the recorded CRC-32 does not match the data
  bool bad_deflate = false;  // the packed bytes are replaced by bytes no deflate stream starts with
  // Java's zip writer: flag bit 3, zeros for CRC-32 and sizes in the local header, and a data
  // descriptor after the data, with or without its signature, with 32- or 64-bit sizes.
  bool descriptor = false;
  bool descriptor_signature = true;
  bool wide_descriptor = false;
  std::optional<std::uint32_t> stated_size;         // the content size the headers give; default the data's
  std::optional<std::uint32_t> stated_packed_size;  // the packed size they give; default the packed data's
};
std::string craft_zip(const std::vector<CraftedMember>& members);
// An export as music programs write it: "project.xml" and one recording of `audio_bytes`
// bytes of a slowly changing pattern, both deflated.
std::string deflated_export(std::size_t audio_bytes);

// Pieces of an archive, for layouts that `craft_zip` does not make (entries sharing bytes).
struct CraftedHeader {
  std::string name;
  std::uint16_t method = 0;
  std::uint16_t flags = 0;
  std::uint32_t crc = 0;
  std::uint32_t packed_size = 0;
  std::uint32_t size = 0;
};
std::string zip_local_header(const CraftedHeader& h);
std::string zip_central_header(const CraftedHeader& h, std::uint32_t local_offset);
std::string zip_end_record(std::size_t count, std::size_t central_size, std::size_t central_offset);
// Raw deflate (no zlib header), at the best compression.
std::string deflate_raw(const std::string& data);
std::uint32_t crc_of(std::string_view data);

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
