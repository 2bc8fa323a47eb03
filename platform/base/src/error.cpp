/*
 * Joins an error's contexts, each followed by ": ", before its message.
 */
#include "pelm/base/error.hpp"

namespace pelm {

std::string Error::display() const {
  std::string out;
  for (const auto& c : contexts_) {
    out += c;
    out += ": ";
  }
  out += message_;
  return out;
}

}  // namespace pelm
