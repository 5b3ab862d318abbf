// The collapsed middle of a long thread: its messages rendered in chunks on
// render_queue and handed to the page, which shows them in place of the
// expander.
#include "mainwindow/detail/detail_full_web_view_controller.h"

#include <algorithm>

#include "Core/logging/log.h"
#include "Core/operations/chain.h"
#include "content/html_manager.h"
#include "content/html_render_utility.h"
#include "mainwindow/detail/js_execute_operation.h"
#include "store/model/model.h"

namespace fs = std::filesystem;

void VKODetailFullWebViewController::expand_thread(bool hide_expander) {
    const auto render_folder = page_folder();
    if (!last_thread_ || !render_folder) return;
    const auto list = page_messages();
    const auto n = list.size();
    if (n < 4) return;
    if (hide_expander && web_view_) run_page_script("vko_hide_thread_expander()");
    const std::vector<std::shared_ptr<VKOMessage>> hidden(list.begin() + 1, list.end() - 2);
    std::string html_template;
    try {
        html_template = VKOHtmlManager::shared().load_template(body_template::table_expand, false);
    } catch (const std::exception& e) {
        log_error(std::string("js_expand_thread ") + e.what());
        return;
    }
    VKOOperationList ops;
    try {
        for (std::size_t at = 0; at < hidden.size(); at += 10) {
            const auto end = std::min(hidden.size(), at + 10);
            ops.push_back(make_expand_operation(
                std::vector<std::shared_ptr<VKOMessage>>(hidden.begin() + static_cast<long>(at),
                                                         hidden.begin() + static_cast<long>(end)),
                html_template, *render_folder, 300));
        }
    } catch (const std::exception& e) {
        log_error(std::string("js_expand_thread ") + e.what());
        return;
    }
    // Set once every chunk is made: a failed expansion leaves the page as it
    // was, and the navigation keeps to the messages it shows.
    is_expanded = true;
    add_chain(render_queue, ops);
}

std::shared_ptr<VKOJsExecuteOperation> VKODetailFullWebViewController::make_expand_operation(
    const std::vector<std::shared_ptr<VKOMessage>>& messages, const std::string& html_template,
    const fs::path& render_folder, int wait) {
    const auto remote = load_remote_images_setting(selected_folder());
    std::string blocks;
    for (const auto& m : messages)
        blocks +=
            VKOHtmlRenderUtility::render_message(*m, render_folder, false, true, false, remote);
    auto op = std::make_shared<VKOJsExecuteOperation>();
    op->web_view = web_view_;
    op->parameter = nlohmann::json{
        {"html", fill_placeholders(html_template, {{"#TABLE_CONTENTX_HIDDEN#", blocks}})},
        {"wait", wait}};
    op->method = "vko_inject_expand_thread";
    op->wait = wait;
    return op;
}
