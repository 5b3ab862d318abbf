// Opens an address in the user's web browser: the command in $BROWSER when
// it is set, else the desktop's default handler. Never through a shell.
#pragma once

#include <string>
#include <vector>

namespace platform {

// The argument vector of one $BROWSER entry for the address: the entry is
// split as the desktop splits command lines (quotes, escapes; nothing is
// run), every "%s" is replaced by the address, and the address is appended
// when no argument had one. Empty when the entry is empty or malformed.
std::vector<std::string> browser_command(const std::string& entry, const std::string& url);

// Throws oauth_error (browser_open_error) when no browser could be started.
void open_in_browser(const std::string& url);

}  // namespace platform
