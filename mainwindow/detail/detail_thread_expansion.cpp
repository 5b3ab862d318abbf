// The collapsed middle of a long thread: its messages rendered in chunks in
// transactions of the store, off the main thread, and handed to the page,
// which shows them in place of the expander.
#include "mainwindow/detail/detail_full_web_view_controller.h"

#include <algorithm>
#include <cstdint>

#include "Core/logging/log.h"
#include "Core/operations/chain.h"
#include "Core/operations/data_operation.h"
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
    for (std::size_t at = 0; at < hidden.size(); at += 10) {
        const auto end = std::min(hidden.size(), at + 10);
        const auto chunk = make_expand_operations(
            std::vector<std::shared_ptr<VKOMessage>>(hidden.begin() + static_cast<long>(at),
                                                     hidden.begin() + static_cast<long>(end)),
            html_template, *render_folder, 300);
        ops.insert(ops.end(), chunk.begin(), chunk.end());
    }
    is_expanded = true;
    add_chain(render_queue, ops);
}

VKOOperationList VKODetailFullWebViewController::make_expand_operations(
    const std::vector<std::shared_ptr<VKOMessage>>& messages, const std::string& html_template,
    const fs::path& render_folder, int wait) {
    const auto remote = load_remote_images_setting(selected_folder());
    // The rows cross to the store's queue as ids; each body is sanitised and
    // written there, which for ten long mails takes far longer than a frame.
    std::vector<std::int64_t> rows;
    for (const auto& m : messages) rows.push_back(m->row_id());
    auto render = std::make_shared<VKODataOperation<nlohmann::json>>();
    render->data_block = [rows, html_template, render_folder, remote,
                          wait](platform::entity::transaction& tx) {
        std::string blocks;
        for (const auto row : rows) {
            auto message = std::static_pointer_cast<VKOMessage>(
                tx.object_with_id(VKOMessage::entity_description(), row));
            if (message)
                blocks += VKOHtmlRenderUtility::render_message(*message, render_folder, false, true,
                                                               false, remote);
        }
        return nlohmann::json{
            {"html", fill_placeholders(html_template, {{"#TABLE_CONTENTX_HIDDEN#", blocks}})},
            {"wait", wait}};
    };
    auto inject = std::make_shared<VKOJsExecuteOperation>();
    inject->web_view = web_view_;
    inject->method = "vko_inject_expand_thread";
    inject->wait = wait;
    inject->set_input_block([](const std::shared_ptr<VKOBaseOperation>& op) {
        if (!op) return;
        auto call = std::static_pointer_cast<VKOJsExecuteOperation>(op);
        call->parameter = call->previous_result_as<nlohmann::json>();
    });
    return {render, inject};
}
