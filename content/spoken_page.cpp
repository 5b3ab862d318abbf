#include "content/spoken_page.h"

#include <glib.h>

#include <algorithm>

#include "Core/logging/log.h"
#include "content/address_utility.h"
#include "platform/foundation/localization.h"
#include "platform/html/html_document.h"
#include "platform/html/html_sanitizer.h"
#include "store/model/model.h"

std::string spoken_text(std::string_view text) {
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

namespace {

// The longest text read of the newest message.
constexpr std::size_t newest_limit = 100000;

// The text a message shows: its text body, else what the page shows of its
// HTML body, else its snippet.
std::string body_text(const VKOMessage& m) {
    if (auto text = m.text(); text && !text->empty()) return *text;
    if (auto html = m.html(); html && !html->empty()) {
        try {
            auto doc = platform::html::document::parse(*html);
            platform::html::sanitize(doc);
            doc.remove_head();
            if (auto shown = doc.text_lines(); !shown.empty()) return shown;
        } catch (const platform::html::html_error& e) {
            log_error(std::string("spoken html ") + e.what());
        }
    }
    return m.snippet().value_or("");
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
    const std::string subject = spoken_text(newest.subject().value_or(""));
    auto sender = [](const VKOMessage& m) {
        return spoken_text(VKOAddressUtility::display_name(m.from().get(), false));
    };
    page.label = subject.empty()
                     ? sender(newest)
                     : subject + ", " + platform::localized("from") + " " + sender(newest);
    // The message the page shows open is read first and whole (within a
    // bound no one listens past); the older ones follow while there is room.
    std::string text = subject;
    std::size_t room = limit;
    for (auto m = messages.rbegin(); m != messages.rend(); ++m) {
        if (m != messages.rbegin() && text.size() > room) break;
        if (!text.empty()) text += "\n\n";
        text += platform::localized("From") + " " + sender(**m) + "\n";
        text += spoken_text(body_text(**m));
        if (m == messages.rbegin()) room = std::max(limit, std::min(text.size(), newest_limit));
    }
    page.description = cut(std::move(text), room);
    return page;
}
