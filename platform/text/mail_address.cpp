#include "platform/text/mail_address.h"

namespace platform {

bool is_mail_address(std::string_view mail) {
    const auto at = mail.find('@');
    if (at == std::string_view::npos || at == 0 || at + 1 == mail.size() ||
        mail.find('@', at + 1) != std::string_view::npos)
        return false;
    for (const char c : mail) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f ||
            std::string_view(",;<>\"()[]\\").find(c) != std::string_view::npos)
            return false;
    }
    const auto domain = mail.substr(at + 1);
    return domain.front() != '.' && domain.back() != '.' &&
           domain.find("..") == std::string_view::npos;
}

}  // namespace platform
