// User-visible texts are looked up by their English wording.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The text in the user's language; the English text itself when the table
// has no entry for it.
std::string localized(std::string_view english);

}  // namespace platform
