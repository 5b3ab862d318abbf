/*
 * Sets an account row's useSignature flag by whether its signature HTML has visible content. Both
 * follow functions judge through shows_something and write through set_use.
 */
#include "google/use_signature.h"

#include <glib.h>

#include "Core/logging/log.h"
#include "platform/html/html_document.h"
#include "store/model/model.h"

// Absent, empty and unreadable HTML all count as showing nothing.
bool VKOUseSignatureUtility::shows_something(const std::optional<std::string>& html) {
    if (!html || html->empty()) return false;
    try {
        const auto document = platform::html::document::parse(*html);
        if (!document.select("img").empty()) return true;
        // A no-break space is white space too.
        const auto text = document.text_content();
        // Text that is not valid UTF-8 cannot be walked by character, so it counts as visible.
        if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return true;
        for (const char* c = text.c_str(); *c; c = g_utf8_next_char(c))
            if (!g_unichar_isspace(g_utf8_get_char(c))) return true;
    } catch (const std::exception& e) {
        log_error(std::string("signature unreadable ") + e.what());
    }
    return false;
}

namespace {
// Writes only a differing value, so an unchanged row is not touched.
void set_use(VKOAccount& row, bool use) {
    const std::int16_t value = use ? 1 : 0;
    if (row.useSignature() != value) row.set_useSignature(value);
}
}  // namespace

void VKOUseSignatureUtility::follow_signature(VKOAccount& row,
                                              const std::optional<std::string>& html) {
    set_use(row, shows_something(html));
}

// One visible signature is enough; a row without signatures gets 0.
void VKOUseSignatureUtility::follow_signatures(VKOAccount& row) {
    bool shows = false;
    for (const auto& signature : row.signatures()) {
        shows = shows_something(signature->signHtml());
        if (shows) break;
    }
    set_use(row, shows);
}
