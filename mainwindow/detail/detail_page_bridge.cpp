// What the page reports to the program through "msg" and "log": the
// dispatcher of the page's messages, the actions it asks for and the message
// and address menus it pops up.
#include "mainwindow/detail/detail_full_web_view_controller.h"

#include "Core/logging/log.h"
#include "composer/composer_info_bag.h"
#include "content/address_utility.h"
#include "mainwindow/detail/detail_page_ids.h"
#include "mainwindow/menus/app_menu.h"
#include "platform/entity/main_context.h"
#include "store/message_utility.h"
#include "store/model/model.h"
#include "store/thread_utility.h"

using detail_page::stored_form;

using T = vko_action_type;

namespace {

template <class Object>
std::shared_ptr<Object> first_with_zguid(const std::vector<std::shared_ptr<Object>>& objects,
                                         const std::string& zguid) {
    for (const auto& o : objects)
        if (o && o->zguid() == zguid) return o;
    return nullptr;
}

}  // namespace

void VKODetailFullWebViewController::script_message(const std::string& name,
                                                    const nlohmann::json& body) {
    if (name == "log") {
        if (!body.is_object()) {
            log_error("WK log not a dict");
            return;
        }
        const auto text = [](const nlohmann::json& v) {
            return v.is_string() ? v.get<std::string>() : v.dump();
        };
        if (body.contains("err")) log_error("WK err " + text(body["err"]));
        if (body.contains("log")) log_verbose("WK log " + text(body["log"]));
        return;
    }
    if (name == "msg") {
        if (!body.is_object()) {
            log_error("WK msg not a dict");
            return;
        }
        // The page left on screen while another selection's page is made
        // must not act on that selection.
        if (!page_is_current()) return;
        handle_js_message(body);
    }
}

std::vector<std::shared_ptr<VKOMessage>> VKODetailFullWebViewController::visible_messages() const {
    if (!last_thread_) return {};
    return VKOThreadUtility::visible_messages(*last_thread_);
}

std::shared_ptr<VKOMessage> VKODetailFullWebViewController::visible_message(
    const std::string& page_id) const {
    return first_with_zguid(visible_messages(), stored_form(page_id));
}

void VKODetailFullWebViewController::handle_js_message(const nlohmann::json& message) {
    if (!message.is_object()) return;
    const auto string_of = [&](const char* key) -> std::optional<std::string> {
        auto it = message.find(key);
        if (it == message.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    const auto has = [&](const char* key) { return message.contains(key); };

    if (auto value = string_of("vko_label_select")) {
        if (!last_thread_ || !last_thread_->account()) return;
        auto folder = first_with_zguid(last_thread_->account()->folders(), *value);
        if (folder) services_.account_manager->select_folder(folder, false);
    } else if (auto value = string_of("vko_select_message")) {
        selected_message_ = visible_message(*value);
    } else if (auto value = string_of("vko_label_remove")) {
        remove_label(*value);
    } else if (auto value = string_of("vko_star")) {
        if (!last_thread_) return;
        auto m = visible_message(*value);
        if (!m) return;
        const auto type = m->starred() == 1 ? T::mark_as_unstarred : T::mark_as_starred;
        if (auto info = make_action_info(type, std::vector<std::shared_ptr<VKOMessage>>{m}))
            services_.run_action(info);
    } else if (string_of("vko_reply") || string_of("vko_reply_all") || string_of("vko_forward")) {
        const auto type = string_of("vko_reply")       ? T::reply
                          : string_of("vko_reply_all") ? T::reply_all
                                                       : T::forward;
        if (auto info = make_action_info(type, std::nullopt)) services_.run_action(info);
    } else if (auto value = string_of("vko_save_all_attachment")) {
        if (!last_thread_) return;
        if (auto m = visible_message(*value))
            fetch_detail_message_attachments_op(m, attachment_type_filter::all, false,
                                                export_message_attachments(m, std::nullopt));
    } else if (auto value = string_of("vko_save_message")) {
        // A mail too long for the page is read whole from a file.
        auto m = visible_message(*value);
        if (m && m->zguid() && web_view_)
            web_view_->wk_save_message_text(*m->zguid(), services_.downloads_folder(),
                                            services_.reveal);
    } else if (auto value = string_of("vko_menu")) {
        show_message_menu(*value);
    } else if (auto value = string_of("vko_load_icon")) {
        load_icon(*value);
    } else if (auto value = string_of("vko_address_menu")) {
        show_address_menu(*value);
    } else if (has("vko_expand_thread")) {
        expand_thread(false);
    } else if (has("vko_multi_select_archive") || has("vko_multi_select_trash")) {
        VKOActionManager::arguments args;
        args.threads = services_.account_manager->my_selected_threads();
        services_.perform_action(has("vko_multi_select_archive") ? T::archive : T::trash,
                                 std::move(args));
    } else if (has("vko_tweet")) {
        return;
    } else if (has("mac_doc_ready")) {
        page_script_ready();
        if (!last_thread_) return;
        auto context = services_.main_context ? services_.main_context
                                              : platform::entity::main_context::shared();
        thread_monitor_ =
            std::make_unique<platform::entity::object_monitor>(context, last_thread_, this);
    } else if (auto value = string_of("vko_open_link")) {
        // The page hands over every link the user follows instead of
        // navigating to it; it is judged as a clicked link.
        decide_link(*value);
    }
}

std::shared_ptr<VKORunActionInfo> VKODetailFullWebViewController::make_action_info(
    vko_action_type type, const std::optional<std::vector<std::shared_ptr<VKOMessage>>>& messages) {
    if (!last_thread_ || !last_threads_) return nullptr;
    auto account = last_thread_->account();
    if (!account) return nullptr;
    auto folder = services_.account_manager->selected_folder_for_account(account);
    if (!folder) return nullptr;
    auto info = std::make_shared<VKORunActionInfo>(folder);
    if (messages)
        info->messages = *messages;
    else
        info->threads = std::vector<std::shared_ptr<VKOThread>>{last_thread_};
    info->action_type = type;
    info->block = [](const std::optional<VKOError>& error) {
        if (error) log_error("js_prepare_action " + error->localized_description());
    };
    return info;
}

void VKODetailFullWebViewController::remove_label(const std::string& folder_zguid) {
    auto info = make_action_info(T::modify_label, std::nullopt);
    if (!info || !last_thread_ || !last_thread_->account()) return;
    auto folder = first_with_zguid(last_thread_->account()->folders(), folder_zguid);
    if (!folder) return;
    info->folders_remove = std::vector<std::shared_ptr<VKOFolder>>{folder};
    services_.run_action(info);
}

std::optional<platform::menu> VKODetailFullWebViewController::message_menu(
    const std::string& message_id) {
    if (!last_thread_) return std::nullopt;
    auto m = visible_message(message_id);
    if (!m) return std::nullopt;
    platform::menu menu;
    menu.title = "message_menu";
    for (const auto& info : VKOActionUtility::message_menu_infos(*m))
        menu.items.push_back(VKOAppMenu::shared().make_message_menu_item(info, m));
    return menu;
}

void VKODetailFullWebViewController::show_message_menu(const std::string& message_id) {
    if (services_.temporary) return;
    auto menu = message_menu(message_id);
    if (menu && web_view_) web_view_->popup_menu(*menu);
}

std::optional<platform::menu> VKODetailFullWebViewController::address_menu(
    const std::string& address_id) {
    auto address = address_for_zguid(address_id);
    if (!address) return std::nullopt;
    platform::menu menu;
    std::weak_ptr<VKODetailFullWebViewController> weak = weak_from_this();
    for (const auto& info : VKOActionUtility::address_menu_infos())
        menu.items.push_back(VKOActionUtility::menu_item(
            info, address, [weak, info, address](const platform::menu_item&) {
                if (auto self = weak.lock()) self->web_address_menu_action(info, address);
            }));
    return menu;
}

void VKODetailFullWebViewController::show_address_menu(const std::string& address_id) {
    auto menu = address_menu(address_id);
    if (menu && web_view_) web_view_->popup_menu(*menu);
}

std::shared_ptr<VKOAddress> VKODetailFullWebViewController::address_for_zguid(
    const std::string& address_id) {
    if (!last_thread_) return nullptr;
    const auto zguid = stored_form(address_id);
    for (const auto& m : visible_messages())
        for (const auto& a : VKOMessageUtility::message_addresses(*m, true))
            if (a && a->zguid() == zguid) return a;
    return nullptr;
}

void VKODetailFullWebViewController::web_address_menu_action(
    const VKOActionUIInfo& info, const std::shared_ptr<VKOAddress>& address) {
    if (!address || !address->mail()) return;
    const auto mail = *address->mail();
    const auto name = address->fullName().value_or("");
    VKOComposerInfoBag bag;
    bag.ci_to.push_back({mail, name, VKOAddressUtility::unique_address_id(mail, name)});
    VKOActionManager::arguments args;
    args.addresses = std::vector<std::shared_ptr<VKOAddress>>{address};
    args.composer_bag = bag;
    services_.perform_action(info.action_type, std::move(args));
}
