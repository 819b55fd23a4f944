#include "runner/update/probe.hpp"

#include "common/text/utf8.hpp"
#include "runner/status/version.hpp"

namespace lk::update {

std::string probe_output_text(const ProbeOutput& output) {
  return std::string(lk::text::trim_white_space(lk::text::lossy_utf8(output.out)));
}

bool probe_shows_version(const ProbeOutput& output, std::string_view version) {
  return output.exit_code == 0 && status::list_contains_word(lk::text::lossy_utf8(output.out), version);
}

std::string probe_failure_detail(const ProbeOutput& output) {
  std::string out = probe_output_text(output);
  if (!out.empty()) return out;
  const std::string err = lk::text::lossy_utf8(output.err);
  std::string_view line = lk::text::trim_white_space(err);
  line = line.substr(0, line.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return std::string(line);
}

}  // namespace lk::update
