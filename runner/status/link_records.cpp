/*
 * Turns a guide number, a take number and a key label into the one line that tells the user the
 * next step in Bitwig, keeping nothing between calls.
 */
#include "runner/status/link_records.hpp"

#include <string>

namespace lk::status {

std::string link_guide_text(int kind, std::int32_t arg, std::string_view take_key_label) {
  // Built whatever the kind, though only kinds 5 and 6 use it: with the label "F9", kind 5 reads
  // "Ready — press F9 (or Space in Bitwig) to record".
  const std::string key =
      take_key_label.empty() ? std::string("Space in Bitwig") : std::string(take_key_label) + " (or Space in Bitwig)";
  switch (kind) {
    case 0: return "In Bitwig: Settings → Controllers → Add Controller → Larkspire → Program link";
    case 1: return "In Bitwig: Settings → Controllers → turn Larkspire Program link off and on (power icon)";
    case 2:
      return "In Bitwig: Settings → Behavior → Template → turn on 'Use a template for new Projects' and pick your "
             "band's template";
    case 3: return "Restart Bitwig to finish updating Larkspire's program link";
    case 4: return "Restart Bitwig to finish setting up Larkspire's program link";
    case 5: return "Ready — press " + key + " to record";
    case 6: return "Take " + std::to_string(arg) + " saved — press " + key + " for the next one";
    case 7: return "Bitwig will ask where to save — any name is fine";
    case 8: return "Now click OK in the export window";
    default: return {};
  }
}

}  // namespace lk::status
