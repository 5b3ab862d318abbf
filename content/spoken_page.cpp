#include "content/spoken_page.h"

#include <glib.h>

#include "content/address_utility.h"
#include "platform/foundation/localization.h"
#include "store/model/model.h"

namespace {

// Valid UTF-8 without control characters a reader would speak or choke on.
std::string clean(const std::string& text) {
    gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    std::string out;
    out.reserve(text.size());
    for (const gchar* p = valid; *p; p = g_utf8_next_char(p)) {
        const gunichar c = g_utf8_get_char(p);
        if (c == '\r') continue;
        if (g_unichar_iscntrl(c) && c != '\n' && c != '\t') continue;
        out.append(p, static_cast<std::size_t>(g_utf8_next_char(p) - p));
    }
    g_free(valid);
    return out;
}

// At most `limit` bytes, cut between two characters.
std::string cut(std::string text, std::size_t limit) {
    if (text.size() <= limit) return text;
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
    return text + "…";
}

}  // namespace

VKOSpokenPage spoken_page(const std::vector<std::shared_ptr<VKOMessage>>& messages,
                          std::size_t limit) {
    VKOSpokenPage page;
    if (messages.empty()) return page;
    const auto& newest = *messages.back();
    const std::string subject = clean(newest.subject().value_or(""));
    auto sender = [](const VKOMessage& m) {
        return clean(VKOAddressUtility::display_name(m.from().get(), false));
    };
    page.label = subject.empty()
                     ? sender(newest)
                     : subject + ", " + platform::localized("from") + " " + sender(newest);
    std::string text = subject;
    for (const auto& m : messages) {
        if (!text.empty()) text += "\n\n";
        text += platform::localized("From") + " " + sender(*m) + "\n";
        auto body = m->text().value_or("");
        if (body.empty()) body = m->snippet().value_or("");
        text += clean(body);
        if (text.size() > limit) break;
    }
    page.description = cut(std::move(text), limit);
    return page;
}
