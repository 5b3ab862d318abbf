// Links the user follows in the page: the page script and the view's
// navigation policy hand them over, and the view never leaves its page.
#include "mainwindow/detail/detail_full_web_view_controller.h"

#include <glib.h>

#include <algorithm>

#include "Core/config/config.h"
#include "Core/logging/log.h"
#include "Core/utilities/file_name.h"
#include "content/html_render_utility.h"
#include "content/mailto_link.h"
#include "store/model/model.h"

namespace fs = std::filesystem;
using T = vko_action_type;

namespace {

std::string scheme_of(const std::string& uri) {
    std::unique_ptr<char, decltype(&g_free)> scheme(g_uri_parse_scheme(uri.c_str()), g_free);
    if (!scheme) return {};
    std::string s = scheme.get();
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) {
        return static_cast<char>(g_ascii_tolower(static_cast<gchar>(c)));
    });
    return s;
}

}  // namespace

detail_link classify_link(const std::string& uri, bool clicked) {
    if (!clicked) return detail_link::refuse;
    const auto scheme = scheme_of(uri);
    if (scheme == "http" || scheme == "https") return detail_link::browser;
    if (scheme == "mailto") return detail_link::composer;
    if (scheme == "kovaattachment") return detail_link::attachment;
    return detail_link::refuse;
}

void VKODetailFullWebViewController::decide_link(const std::string& uri) {
    switch (classify_link(uri, true)) {
        case detail_link::browser:
            services_.open_url(uri);
            return;
        case detail_link::composer: {
            VKOActionManager::arguments args;
            args.composer_bag = composer_bag_of_mailto(uri);
            services_.perform_action(T::compose_custom, std::move(args));
            return;
        }
        case detail_link::attachment:
            break;
        case detail_link::refuse:
            return;
    }
    auto attachment = detect_kova_attachment(uri);
    if (!attachment) return;
    auto message = attachment->message();
    if (!message) return;
    if (const auto kind =
            message_file_kind_of(attachment->name().value_or(""), attachment->uti().value_or(""));
        kind != message_file_kind::none) {
        open_attached_message(attachment, kind);
        return;
    }
    const auto temp = VKOConfig::shared().app_custom_temp_path;
    if (!temp) return;
    const auto folder = *temp / safe_path_component(message->zguid().value_or(""), "Message");
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) log_error("detect_kova_attachment createDirectory " + ec.message());
    fetch_detail_message_attachments_op(message, attachment_type_filter::all, false,
                                        export_message_attachments(message, folder));
}

std::shared_ptr<VKOAttachment> VKODetailFullWebViewController::detect_kova_attachment(
    const std::string& uri) {
    // Only an attachment of a message the shown page holds: a link in a
    // message cannot name another thread's files.
    if (!page_is_current()) return nullptr;
    return VKOHtmlRenderUtility::attachment_for_link(uri, visible_messages());
}
