// Whether text written as a recipient is a mail address at all: the test
// the recipient fields show and the send checks ask before mail goes out.
#pragma once

#include <string_view>

namespace platform {

// One "@" with something on either side, no blank, control character or
// any of ,;<>"()[]\ in it, and a domain of labels joined by single dots.
// Letters beyond ASCII count as letters.
bool is_mail_address(std::string_view mail);

}  // namespace platform
