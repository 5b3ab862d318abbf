/*
 * Returns the English text unchanged, as a string the caller owns.
 */
#include "platform/foundation/localization.h"

namespace platform {

std::string localized(std::string_view english) { return std::string(english); }

}  // namespace platform
