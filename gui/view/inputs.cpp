/*
 * Maps four exact words to fixed set-up choices and keeps any other text as a recipe id.
 */
#include "gui/view/inputs.hpp"

namespace lk::gui {

SetupChoice SetupChoice::from_word(std::string_view word) {
  if (word == "auto") return {Kind::Auto, {}};
  if (word == "pick") return {Kind::Pick, {}};
  if (word == "other") return {Kind::Other, {}};
  if (word == "browser") return {Kind::Browser, {}};
  return {Kind::Recipe, std::string(word)};
}

}  // namespace lk::gui
