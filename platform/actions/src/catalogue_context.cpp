/*
 * Maps each Region to its display name; a value outside the three enumerators falls back to
 * "Body".
 */
#include "pelm/actions/catalogue_context.hpp"

namespace pelm::actions {

std::string_view name(Region region) {
  switch (region) {
    case Region::Body:
      return "Body";
    case Region::Header:
      return "Header";
    case Region::Footer:
      return "Footer";
  }
  return "Body";
}

}  // namespace pelm::actions
