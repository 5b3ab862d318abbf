#include "Core/error/errors.h"
#include "Core/logging/log.h"
#include "composer/drafts/composer_message_utility.h"
#include "content/html_manager.h"
#include "platform/foundation/scratch_file.h"
#include "platform/html/html_document.h"

namespace {

constexpr std::string_view k_content_marker = "#####CONTENT#####";

// The body as one balanced fragment. Pasted as written, a stray end tag of a
// draft made elsewhere would close the editor early: what follows would be
// outside what the editor shows, reads and saves. A whole document brings
// its style sheets along.
std::string editor_fragment(const std::string& html) {
    if (html.empty()) return html;
    try {
        return platform::html::document::parse(html).serialize_content();
    } catch (const std::exception& e) {
        log_error(std::string("load_composer_render ") + e.what());
        return html;
    }
}

}  // namespace

std::filesystem::path VKOComposerProxyMessageUtility::load_composer_render(
    const VKOComposerMessageProtocol& message) {
    if (!message.composer_folder) throw VKOError(render_error::missing_render_path);
    const auto file = *message.composer_folder / "composer_render.html";
    std::string page = VKOHtmlManager::shared().load_template(body_template::composer_mac, false);
    // The body goes in once per marker of the template; a marker written in
    // the body itself stays text.
    const std::string body = editor_fragment(message.html);
    std::string out;
    std::size_t at = 0;
    for (auto found = page.find(k_content_marker); found != std::string::npos;
         found = page.find(k_content_marker, at)) {
        out.append(page, at, found - at);
        out += body;
        at = found + k_content_marker.size();
    }
    out.append(page, at, std::string::npos);
    platform::write_scratch_file(file, out);
    return file;
}
