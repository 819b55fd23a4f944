/*
 * Turns an error's kind and text into the one sentence shown to the user.
 */
#include "runner/update/update_error.hpp"

namespace lk::update {

std::string UpdateError::display() const {
  switch (kind) {
    case Kind::Message: return text;
    case Kind::NoRelease: return "The server has no release for this computer (" + text + ").";
    case Kind::NotVerified: return "The download could not be verified: " + text + ". Nothing was changed.";
    case Kind::NotFetched: return "The update could not be fetched: " + text;
    case Kind::NotInstalled: return "The update could not be installed: " + text;
  }
  // Reached only by a value outside the enumerators; its text is then shown unchanged.
  return text;
}

}  // namespace lk::update
