#include "content/print_data_operation.h"

#include "Core/error/errors.h"
#include "content/html_manager.h"
#include "content/html_render_utility.h"
#include "content/thread_page_operation.h"
#include "platform/foundation/scratch_file.h"
#include "store/in_transaction.h"
#include "store/model/model.h"
#include "store/path_utility.h"
#include "store/thread_utility.h"

std::vector<std::shared_ptr<VKOMessage>> VKOPrintDataOperation::thread_messages(
    platform::entity::transaction& tx) {
    if (thread) {
        auto row = in_transaction(tx, thread);
        if (!row) return {};
        return VKOThreadUtility::messages_for_folder(*row, in_transaction(tx, current_folder));
    }
    if (auto row = in_transaction(tx, message)) return {row};
    return {};
}

std::optional<std::filesystem::path> VKOPrintDataOperation::data(
    platform::entity::transaction& tx) {
    const auto messages = thread_messages(tx);
    if (messages.empty()) return std::nullopt;
    remote_images = load_remote_images_setting(in_transaction(tx, current_folder)) == 1;
    auto owner = messages.front()->thread();
    if (!owner) throw VKOError(data_error::missing_thread);
    const auto render_folder = VKOPathUtility::render_file_path(*owner);
    std::filesystem::create_directories(render_folder);
    auto& manager = VKOHtmlManager::shared();
    const auto table = manager.load_template(body_template::print_table, false);
    std::string parts;
    for (const auto& m : messages) {
        const auto part = manager.load_template(body_template::print_message, false);
        auto values = VKOHtmlRenderUtility::message_header_values(m.get(), false, true);
        values.push_back({"#MESSAGE_CONTENTX#", VKOHtmlRenderUtility::message_body_html(
                                                    *m, render_folder, false, true, remote_images)
                                                    .html});
        parts += fill_placeholders(part, values);
    }
    return write_print_file(fill_placeholders(table, {{"#TABLE_CONTENTX_END#", parts}}),
                            render_folder);
}

std::filesystem::path VKOPrintDataOperation::write_print_file(
    const std::string& html, const std::filesystem::path& render_folder) {
    const auto file = render_folder / "body_print.html";
    platform::write_scratch_file(file, html);
    return file;
}
