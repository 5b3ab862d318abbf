// The mail documents of the page. Each message's body is a document of its
// own, written beside the page in its render folder when the page or an
// expansion is rendered (VKOHtmlRenderUtility::message_body_html) and shown
// in a sandboxed frame of the page: it runs no script, submits no form, opens
// no window and cannot navigate the page. The page script, in its isolated
// world, sizes each frame to its document and reads from it only sizes, text
// and link targets; a link clicked inside a frame reaches the view's
// navigation policy, which hands it to decide_link. What the pane adds to the
// documents after the page is shown goes beside them here: the downloaded
// inline images they point at, each told to the page once its script is
// ready, and kept there for the frames that load later.
#include "mainwindow/detail/detail_full_web_view_controller.h"

#include "Core/logging/log.h"
#include "Core/utilities/file_name.h"
#include "content/html_render_utility.h"
#include "mainwindow/detail/detail_page_ids.h"
#include "platform/dispatch/queue.h"
#include "store/shadow/message_shadow.h"
#include "store/shadow/thread_shadow.h"

using detail_page::page_form;

namespace fs = std::filesystem;

std::optional<fs::path> VKODetailFullWebViewController::page_folder() const {
    if (!last_render_ || !last_render_->url) return std::nullopt;
    return last_render_->url->parent_path();
}

void VKODetailFullWebViewController::fetch_page_attachments(
    const std::shared_ptr<VKOThread>& thread, attachment_type_filter filter, bool force) {
    const auto folder = page_folder();
    if (!thread || !folder) return;
    std::weak_ptr<VKODetailFullWebViewController> weak = weak_from_this();
    fetch_detail_thread_attachments_op(
        thread, filter, force,
        [weak, folder = *folder](std::optional<VKOAttachmentShadowList> shadows,
                                 std::optional<VKOError> error) {
            if (error) {
                log_error("error get attachment " + error->localized_description());
                return;
            }
            if (!shadows || shadows->empty()) return;
            platform::main_queue().async([weak, folder, shadows = *shadows] {
                if (auto self = weak.lock()) self->set_attachment_in_page(shadows, folder);
            });
        });
}

void VKODetailFullWebViewController::set_attachment_in_page(const VKOAttachmentShadowList& shadows,
                                                            const fs::path& folder) {
    const auto& first = shadows.front();
    const auto thread_zguid = first && first->message && first->message->thread
                                  ? std::optional<std::string>(first->message->thread->zguid)
                                  : std::nullopt;
    if (!last_thread_zguid_ || thread_zguid != last_thread_zguid_) return;
    for (const auto& shadow : shadows) {
        if (!shadow || shadow->downloaded != 1 || shadow->is_image != 1 || !shadow->message)
            continue;
        if (!VKOHtmlRenderUtility::copy_image_attach(*shadow, folder)) continue;
        arrived_pictures_.push_back({{"message_guid", page_form(shadow->message->zguid)},
                                     {"attach_guid", page_form(shadow->zguid)},
                                     {"name", safe_path_component(shadow->name)}});
        if (page_script_ready_) call_page_function("vko_set_attachment", arrived_pictures_.back());
    }
}

void VKODetailFullWebViewController::page_script_ready() {
    page_script_ready_ = true;
    for (const auto& picture : arrived_pictures_) call_page_function("vko_set_attachment", picture);
}
