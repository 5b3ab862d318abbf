// What changes in the page after it is shown: the senders' pictures as the
// icon service finds them, and the stars, read marks and labels of the shown
// thread as its monitor reports them.
#include "mainwindow/detail/detail_full_web_view_controller.h"

#include <glib.h>

#include "Core/config/config.h"
#include "Core/logging/log.h"
#include "Core/utilities/address_text.h"
#include "Core/utilities/file_name.h"
#include "mainwindow/detail/detail_page_ids.h"
#include "people/icon_manager.h"
#include "platform/dispatch/queue.h"
#include "store/model/model.h"
#include "store/thread_utility.h"

using detail_page::page_form;

namespace fs = std::filesystem;

VKODetailServices::icon_source detail_icon_source(std::shared_ptr<VKOIconManager> manager) {
    return
        [manager = std::move(manager)](const std::string& mail, const std::string& name, bool fetch,
                                       std::function<void(std::optional<VKODetailIcon>)> done) {
            if (!manager || !done) return;
            // The manager answers under the address's normal form, whatever case
            // the message wrote it in.
            manager->icon_for_row(mail, name, false, fetch, normalized_address(mail),
                                  [done](std::optional<VKOGetIconResult> result) {
                                      if (!result) return done(std::nullopt);
                                      VKODetailIcon icon{result->ir_mail, std::nullopt};
                                      if (result->ir_path) icon.path = fs::path(*result->ir_path);
                                      done(std::move(icon));
                                  });
        };
}

void VKODetailFullWebViewController::load_icon(const std::string& message_id) {
    if (!last_thread_ || !services_.icon_for_row) return;
    auto m = visible_message(message_id);
    if (!m) return;
    const auto page_id = page_form(m->zguid());
    auto from = m->from();
    if (!from || !from->mail()) return;
    std::weak_ptr<VKODetailFullWebViewController> weak = weak_from_this();
    services_.icon_for_row(*from->mail(), from->fullName().value_or(""), true,
                           [weak, page_id](std::optional<VKODetailIcon> result) {
                               if (auto self = weak.lock()) self->set_icon_in_page(result, page_id);
                           });
}

void VKODetailFullWebViewController::set_icon_in_page(const std::optional<VKODetailIcon>& result,
                                                      const std::string& page_id) {
    if (!result || !result->path) return;
    const auto icons = VKOConfig::shared().app_render_icon_path;
    if (!icons) return;
    const auto name = safe_path_component(result->path->filename().string());
    const auto target = *icons / name;
    std::error_code ec;
    if (!fs::exists(target, ec)) {
        fs::create_directories(*icons, ec);
        fs::copy_file(*result->path, target, fs::copy_options::skip_existing, ec);
        if (ec) {
            log_error("cannot manage_icon " + ec.message());
            return;
        }
    }
    // A relative address: picture names hold "%" escapes of their own.
    std::unique_ptr<char, decltype(&g_free)> escaped(
        g_uri_escape_string(name.c_str(), nullptr, FALSE), g_free);
    nlohmann::json parameter = {{"icon_path", "../Icons/" + std::string(escaped.get())},
                                {"message_zguid", page_id}};
    std::weak_ptr<VKODetailFullWebViewController> weak = weak_from_this();
    auto call = [weak, parameter] {
        if (auto self = weak.lock()) self->call_page_function("vko_set_icon", parameter);
    };
    if (platform::is_main_thread())
        call();
    else
        platform::main_queue().async(call);
}

void VKODetailFullWebViewController::refresh_icons_for_mail(const std::string& mail) {
    if (!last_thread_ || !services_.icon_for_row) return;
    // The icon service announces an address in its normal form.
    const auto wanted = normalized_address(mail);
    std::weak_ptr<VKODetailFullWebViewController> weak = weak_from_this();
    for (const auto& m : visible_messages()) {
        auto from = m->from();
        if (!from || !from->mail() || normalized_address(*from->mail()) != wanted) continue;
        const auto page_id = page_form(m->zguid());
        services_.icon_for_row(*from->mail(), from->fullName().value_or(""), false,
                               [weak, page_id](std::optional<VKODetailIcon> result) {
                                   if (auto self = weak.lock())
                                       self->set_icon_in_page(result, page_id);
                               });
    }
}

void VKODetailFullWebViewController::object_updated(
    const std::shared_ptr<platform::entity::object>& o, const std::vector<std::string>&) {
    if (auto thread = std::dynamic_pointer_cast<VKOThread>(o)) update_thread_in_page(*thread);
}

void VKODetailFullWebViewController::update_thread_in_page(VKOThread& thread) {
    if (&thread == last_thread_.get()) describe_page();
    nlohmann::json states = nlohmann::json::object();
    for (const auto& m : VKOThreadUtility::visible_messages(thread))
        states[page_form(m->zguid())] = {{"starred", m->starred()}, {"unread", m->unread()}};
    call_page_function("vko_updated_thread", states);
    std::string labels;
    try {
        labels = VKOThreadMacWebDetailDataOperation::labels_html(thread, selected_folder());
    } catch (const std::exception& e) {
        log_error(std::string("cannot vko_updated_label_thread ") + e.what());
        return;
    }
    call_page_function("vko_updated_label_thread", nlohmann::json{{"labels", labels}});
}
