// The detail pane's page: each selection rendered on render_queue into the
// render folder and loaded into the pane's web view, and whether the page the
// view shows is the one made for the current selection.
#include "mainwindow/detail/detail_full_web_view_controller.h"

#include "Core/logging/log.h"
#include "content/spoken_page.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/localization.h"
#include "platform/ui/layer_widget.h"
#include "store/model/model.h"
#include "store/thread_utility.h"

namespace fs = std::filesystem;

void VKODetailFullWebViewController::select_threads(
    const std::vector<std::shared_ptr<VKOThread>>& threads) {
    selected_message_.reset();
    thread_monitor_.reset();
    page_script_ready_ = false;
    arrived_pictures_.clear();
    last_threads_ = threads;
    last_thread_ = threads.empty() ? nullptr : threads.front();
    last_thread_zguid_ = last_thread_ ? last_thread_->zguid().value_or("") : "";
    if (!web_view_) web_view_ = reuse_web_view();
    describe_page();
    render_threads(threads, web_view_);
}

void VKODetailFullWebViewController::render_threads(
    const std::vector<std::shared_ptr<VKOThread>>& threads,
    const std::shared_ptr<VKODetailWebViewProtocol>& web_view) {
    const std::string key = threads.empty() ? "" : threads.front()->zguid().value_or("");
    const bool download = threads.size() == 1 && !VKOThreadUtility::attachments_of_messages(
                                                      *threads.front(), attachment_type_filter::all,
                                                      downloaded_filter::not_downloaded)
                                                      .empty();
    render_queue.cancel_all_operations();
    attachment_detail_queue.cancel_all_operations();
    // A new page shows its hidden messages collapsed again.
    is_expanded = false;

    auto op = std::make_shared<VKOThreadMacWebDetailDataOperation>();
    op->threads = threads;
    op->current_folder = selected_folder();
    op->inbox_kova = services_.inbox_kova();
    // Only the empty-inbox page shows the picture: choosing it touches the
    // disk, and a click on a thread must not wait for that.
    if (op->inbox_kova) op->inbox_kova_image_path = services_.inbox_kova_image();
    op->load_remote_images = load_remote_images_setting(op->current_folder);
    make_tolerant(*op);
    std::weak_ptr<VKODetailFullWebViewController> weak = weak_from_this();
    const auto first = threads.empty() ? nullptr : threads.front();
    // The page loads remote content as it was rendered: with the setting of
    // this moment, never in a spam folder.
    const bool remote = op->load_remote_images == 1;
    op->set_complete_block([weak, key, web_view, download, first,
                            remote](const std::shared_ptr<VKOBaseOperation>& done) {
        if (!done) return;
        if (auto error = done->error()) {
            log_error("error render " + error->localized_description());
            return;
        }
        if (done->is_cancelled()) return;
        auto result = done->result_as<VKORenderResult>();
        platform::main_queue().async([weak, key, result, web_view, download, first, remote] {
            if (auto self = weak.lock())
                self->render_finished(key, result, web_view, download, first, remote);
        });
    });
    render_queue.add_operation(op);
}

void VKODetailFullWebViewController::render_finished(
    const std::string& key, const std::optional<VKORenderResult>& result,
    const std::shared_ptr<VKODetailWebViewProtocol>& web_view, bool download,
    const std::shared_ptr<VKOThread>& first, bool remote_images) {
    if (!last_thread_zguid_ || *last_thread_zguid_ != key) return;
    show_render(result, web_view, key, remote_images);
    if (download) fetch_page_attachments(first, attachment_type_filter::all, false);
}

void VKODetailFullWebViewController::show_render(
    const std::optional<VKORenderResult>& result,
    const std::shared_ptr<VKODetailWebViewProtocol>& web_view, const std::string& key,
    bool remote_images) {
    last_render_ = result;
    if (!result) {
        log_error("no render_result ");
        return;
    }
    if (result->error) {
        log_error("error render_result " + result->error->localized_description());
        return;
    }
    if (!result->url) {
        log_error("missing url missing_render_url");
        return;
    }
    std::weak_ptr<VKODetailFullWebViewController> weak = weak_from_this();
    platform::main_queue().async([weak, web_view, url = *result->url, key, remote_images] {
        if (auto self = weak.lock()) self->load_page(web_view, url, key, remote_images);
    });
}

void VKODetailFullWebViewController::load_page(
    const std::shared_ptr<VKODetailWebViewProtocol>& web_view, const fs::path& url,
    const std::string& key, bool remote_images) {
    // The page carries the selection it was made for: a selection made while
    // it waited for this turn must not take it for its own.
    if (!web_view || !last_thread_zguid_ || *last_thread_zguid_ != key) return;
    requested_page_ = url;
    requested_key_ = key;
    describe_page();
    web_view->load_page(url, remote_images);
}

void VKODetailFullWebViewController::page_committed(const std::optional<fs::path>& page) {
    page_script_ready_ = false;
    if (page && requested_page_ && *page == *requested_page_)
        shown_page_key_ = requested_key_;
    else
        shown_page_key_.reset();
}

bool VKODetailFullWebViewController::page_is_current() const {
    return shown_page_key_ && last_thread_zguid_ && *shown_page_key_ == *last_thread_zguid_;
}

void VKODetailFullWebViewController::describe_page() {
    auto* widget = web_view_ ? web_view_->widget() : nullptr;
    if (!widget) return;
    VKOSpokenPage spoken;
    if (last_threads_ && last_threads_->size() == 1 && last_thread_)
        spoken =
            spoken_page(VKOThreadUtility::messages_for_folder(*last_thread_, selected_folder()));
    platform::set_accessible_label(
        *widget, spoken.label.empty() ? platform::localized("Message") : spoken.label);
    platform::set_accessible_description(*widget, spoken.description);
}
