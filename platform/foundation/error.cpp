/*
 * Gives an Error's description: its user-info text under the description key, else a generic
 * domain-and-code sentence.
 */
#include "platform/foundation/error.h"

namespace platform {

std::string Error::localizedDescription() const {
  if (auto it = userInfo.find(kLocalizedDescriptionKey); it != userInfo.end()) return it->second;
  return "The operation couldn't be completed. (" + domain + " error " + std::to_string(code) +
         ".)";
}

}  // namespace platform
