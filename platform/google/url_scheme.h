// Makes the desktop hand URLs of a scheme to an installed application, so
// that the browser's OAuth redirect reaches Kova.
#pragma once

#include <string>

namespace platform {

// Sets the installed desktop entry `desktop_id` ("kova.desktop") as the
// handler of x-scheme-handler/<scheme> in the user's associations. False
// when the entry is not installed or the association cannot be written.
bool register_url_scheme_handler(const std::string& desktop_id, const std::string& scheme);

}  // namespace platform
