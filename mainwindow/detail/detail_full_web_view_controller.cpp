#include "mainwindow/detail/detail_full_web_view_controller.h"

#include <glib.h>

#include <algorithm>

#include "Core/config/config.h"
#include "Core/logging/log.h"
#include "Core/operations/chain.h"
#include "Core/preferences/preference_data.h"
#include "Core/utilities/address_text.h"
#include "Core/utilities/file_name.h"
#include "composer/composer_info_bag.h"
#include "content/address_utility.h"
#include "content/attachment_utility.h"
#include "content/html_manager.h"
#include "content/html_render_utility.h"
#include "content/spoken_page.h"
#include "mainwindow/appearance/dark_mode.h"
#include "mainwindow/detail/js_execute_operation.h"
#include "mainwindow/detail/message_file_window.h"
#include "mainwindow/inbox/inbox_image_manager.h"
#include "mainwindow/menus/app_menu.h"
#include "mainwindow/presenters/presenter_utility.h"
#include "people/icon_manager.h"
#include "platform/dispatch/queue.h"
#include "platform/entity/main_context.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/localization.h"
#include "platform/system/workspace.h"
#include "platform/ui/layer_widget.h"
#include "store/message_utility.h"
#include "store/model/model.h"
#include "store/path_utility.h"
#include "store/shadow/message_shadow.h"
#include "store/shadow/thread_shadow.h"
#include "store/thread_utility.h"

namespace fs = std::filesystem;
using T = vko_action_type;

namespace {

std::string page_form(const std::optional<std::string>& zguid) {
    std::string id = zguid.value_or("");
    std::replace(id.begin(), id.end(), '-', '_');
    return id;
}

std::string stored_form(std::string id) {
    std::replace(id.begin(), id.end(), '_', '-');
    return id;
}

// A zguid between single quotes of a plain script: page forms are UUIDs, but
// a value that is anything else goes in as a JSON string instead.
std::string quoted_id(const std::string& id) {
    const bool plain = std::all_of(id.begin(), id.end(),
                                   [](unsigned char c) { return g_ascii_isalnum(c) || c == '_'; });
    return plain ? "'" + id + "'" : nlohmann::json(id).dump(-1, ' ', true);
}

template <class Object>
std::shared_ptr<Object> first_with_zguid(const std::vector<std::shared_ptr<Object>>& objects,
                                         const std::string& zguid) {
    for (const auto& o : objects)
        if (o && o->zguid() == zguid) return o;
    return nullptr;
}

std::string scheme_of(const std::string& uri) {
    std::unique_ptr<char, decltype(&g_free)> scheme(g_uri_parse_scheme(uri.c_str()), g_free);
    if (!scheme) return {};
    std::string s = scheme.get();
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) {
        return static_cast<char>(g_ascii_tolower(static_cast<gchar>(c)));
    });
    return s;
}

std::string error_text(const std::optional<VKOError>& error) {
    return error ? error->localized_description() : std::string();
}

std::shared_ptr<VKODetailWebViewProtocol> application_web_view() {
    const auto& config = VKOConfig::shared();
    const auto render = config.app_render_path.value_or(fs::path());
    std::string script;
    if (config.app_render_assets_path) {
        try {
            script = platform::read_file(*config.app_render_assets_path / "BodyTemplateTable.js");
        } catch (const std::exception& e) {
            log_error(std::string("cannot read the page script ") + e.what());
        }
    }
    return std::make_shared<VKODetailWKWebView>(render, std::move(script));
}

}  // namespace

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

detail_link classify_link(const std::string& uri, bool clicked) {
    if (!clicked) return detail_link::refuse;
    const auto scheme = scheme_of(uri);
    if (scheme == "http" || scheme == "https") return detail_link::browser;
    if (scheme == "mailto") return detail_link::composer;
    if (scheme == "kovaattachment") return detail_link::attachment;
    return detail_link::refuse;
}

std::shared_ptr<VKODetailFullWebViewController> VKODetailFullWebViewController::make(
    VKODetailServices services) {
    return std::make_shared<VKODetailFullWebViewController>(std::move(services));
}

VKODetailFullWebViewController::VKODetailFullWebViewController(VKODetailServices services)
    : services_(std::move(services)) {
    auto& s = services_;
    if (!s.account_manager) s.account_manager = VKOAccountManager::shared();
    if (!s.run_action)
        s.run_action = [](const std::shared_ptr<VKORunActionInfo>& info) {
            VKOActionManager::shared()->run_action(info);
        };
    if (!s.perform_action)
        s.perform_action = [](vko_action_type type, VKOActionManager::arguments args) {
            VKOActionManager::shared()->perform_action(type, std::move(args));
        };
    if (!s.make_web_view) s.make_web_view = application_web_view;
    if (!s.open_url)
        s.open_url = [](const std::string& url) { return VKOPresenterUtility::open_url(url); };
    if (!s.reveal)
        s.reveal = [](const fs::path& file) {
            if (auto w = platform::workspace::current()) w->reveal({file});
        };
    if (!s.downloads_folder)
        s.downloads_folder = [] { return VKOPathUtility::downloads_folder_url(); };
    if (!s.inbox_kova) s.inbox_kova = [] { return false; };
    if (!s.inbox_kova_image)
        s.inbox_kova_image = []() -> std::optional<fs::path> {
            return VKOInboxKovaImageManager::shared().current_image_file();
        };
    if (!s.thread_download)
        s.thread_download =
            [](const std::shared_ptr<VKOThread>& thread, attachment_type_filter filter, bool force,
               VKOAttachmentManager::completion done) -> std::shared_ptr<VKOBaseOperation> {
            return VKOAttachmentManager::fetch_thread_attachments_op(thread, filter, force,
                                                                     std::move(done));
        };
    if (!s.message_download)
        s.message_download =
            [](const std::shared_ptr<VKOMessage>& message, attachment_type_filter filter,
               bool force,
               VKOAttachmentManager::completion done) -> std::shared_ptr<VKOBaseOperation> {
            return VKOAttachmentManager::fetch_message_attachments_op(message, filter, force,
                                                                      std::move(done));
        };
    if (!s.open_message_file)
        s.open_message_file = [](const fs::path& file, message_file_kind kind,
                                 const std::shared_ptr<VKOAccount>& account) {
            VKOMessageFileWindows::shared().open(file, kind, account);
        };
    if (s.temporary) {
        s.run_action = [](const std::shared_ptr<VKORunActionInfo>&) {
            log_warn("temporary message: no action");
        };
        s.perform_action = [perform = std::move(s.perform_action)](
                               vko_action_type type, VKOActionManager::arguments args) {
            // Only what touches no stored mail: writing to an address.
            if (type == T::compose_custom || type == T::copy_address ||
                type == T::add_to_address_book || type == T::search_address)
                perform(type, std::move(args));
            else
                log_warn("temporary message: no action");
        };
    }
    dark_mode = app_dark_mode.load();
}

Gtk::Box& VKODetailFullWebViewController::view() {
    if (!box_) {
        box_ = std::make_unique<Gtk::Box>(Gtk::Orientation::VERTICAL);
        box_->set_name("detail_pane");
        box_->set_hexpand(true);
        box_->set_vexpand(true);
        for (auto& v : pool_)
            if (auto* widget = v->widget()) box_->append(*widget);
    }
    return *box_;
}

VKODetailFullWebViewController::~VKODetailFullWebViewController() {
    services_.account_manager->multi_delegate.remove(
        static_cast<VKOAccountManagerEventProtocol*>(this));
    render_queue.cancel_all_operations();
    attachment_detail_queue.cancel_all_operations();
}

// --- the selection and the page ---

void VKODetailFullWebViewController::post_load_interface() {
    services_.account_manager->multi_delegate.add(
        std::static_pointer_cast<VKOAccountManagerEventProtocol>(shared_from_this()));
    std::weak_ptr<VKODetailFullWebViewController> weak = weak_from_this();
    icon_observer_ = platform::notification_center::default_center().add_observer(
        "icon_downloaded_noty", nullptr, [weak](const platform::notification& n) {
            const auto* mail = n.info<std::string>("mail");
            if (!mail) return;
            platform::main_queue().async([weak, mail = *mail] {
                if (auto self = weak.lock()) self->refresh_icons_for_mail(mail);
            });
        });
    appearance_observer_ = platform::notification_center::default_center().add_observer(
        "dark_mode_changed_noty", nullptr, [weak](const platform::notification&) {
            platform::main_queue().async([weak] {
                if (auto self = weak.lock()) self->update_appearance(app_dark_mode.load());
            });
        });
}

void VKODetailFullWebViewController::account_event(
    const std::shared_ptr<VKOAccount>&, const std::shared_ptr<VKOFolder>&,
    const std::vector<std::shared_ptr<VKOThread>>& threads, account_event_type event, bool) {
    if (event != account_event_type::threads_changed) return;
    std::weak_ptr<VKODetailFullWebViewController> weak = weak_from_this();
    platform::main_queue().async([weak, threads] {
        if (auto self = weak.lock()) self->select_threads(threads);
    });
}

void VKODetailFullWebViewController::select_threads(
    const std::vector<std::shared_ptr<VKOThread>>& threads) {
    selected_message_.reset();
    thread_monitor_.reset();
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
    if (page && requested_page_ && *page == *requested_page_)
        shown_page_key_ = requested_key_;
    else
        shown_page_key_.reset();
}

bool VKODetailFullWebViewController::page_is_current() const {
    return shown_page_key_ && last_thread_zguid_ && *shown_page_key_ == *last_thread_zguid_;
}

std::shared_ptr<VKODetailWebViewProtocol> VKODetailFullWebViewController::reuse_web_view() {
    for (auto& view : pool_) {
        if (view->in_use) continue;
        if (auto* widget = view->widget()) widget->set_visible(true);
        view->in_use = true;
        return view;
    }
    auto view = make_web_view();
    view->in_use = true;
    if (auto* widget = view->widget(); widget && box_) box_->append(*widget);
    pool_.push_back(view);
    return view;
}

std::shared_ptr<VKODetailWebViewProtocol> VKODetailFullWebViewController::make_web_view() {
    auto view = services_.make_web_view();
    std::weak_ptr<VKODetailFullWebViewController> weak = weak_from_this();
    view->on_message = [weak](const std::string& name, const nlohmann::json& body) {
        if (auto self = weak.lock()) self->script_message(name, body);
    };
    view->on_link = [weak](const std::string& uri) {
        if (auto self = weak.lock()) self->decide_link(uri);
    };
    view->on_page_committed = [weak](const std::optional<fs::path>& page) {
        if (auto self = weak.lock()) self->page_committed(page);
    };
    view->style(dark_mode);
    return view;
}

void VKODetailFullWebViewController::update_appearance(bool dark) {
    dark_mode = dark;
    for (auto& view : pool_) view->style(dark);
    if (web_view_)
        render_threads(last_threads_.value_or(std::vector<std::shared_ptr<VKOThread>>{}),
                       web_view_);
}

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

void VKODetailFullWebViewController::spacebar(std::function<void(bool)> done) {
    if (!web_view_) return;
    web_view_->evaluate("vko_spacebar()", [done = std::move(done)](VKOScriptAnswer answer) {
        if (answer.error) {
            if (done) done(false);
            return;
        }
        if (answer.value && answer.value->is_boolean() && done) done(answer.value->get<bool>());
    });
}

void VKODetailFullWebViewController::reveal_render_folder() {
    if (last_render_ && last_render_->url) services_.reveal(*last_render_->url);
}

void VKODetailFullWebViewController::show_render() {
    if (web_view_) web_view_->wk_show_render(services_.downloads_folder(), services_.reveal);
}

void VKODetailFullWebViewController::show_message_content(const std::string& zguid) {
    if (web_view_)
        web_view_->wk_show_message_content(zguid, services_.downloads_folder(), services_.reveal);
}

// --- the bridge ---

std::vector<std::shared_ptr<VKOMessage>> VKODetailFullWebViewController::visible_messages() const {
    if (!last_thread_) return {};
    return VKOThreadUtility::visible_messages(*last_thread_);
}

std::shared_ptr<VKOMessage> VKODetailFullWebViewController::visible_message(
    const std::string& page_id) const {
    return first_with_zguid(visible_messages(), stored_form(page_id));
}

std::shared_ptr<VKOFolder> VKODetailFullWebViewController::selected_folder() const {
    return services_.account_manager->my_selected_folder();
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

// --- page calls ---

void VKODetailFullWebViewController::run_page_script(const std::string& script) {
    if (!web_view_) return;
    web_view_->evaluate(script, [script](VKOScriptAnswer answer) {
        if (answer.error) log_error("js_execute_simple failed " + script + " " + *answer.error);
    });
}

void VKODetailFullWebViewController::call_page_function(
    const std::string& name, const std::optional<nlohmann::json>& parameter,
    std::function<void(std::optional<nlohmann::json>)> completion) {
    if (!web_view_) return;
    try {
        web_view_->call_js_function(name, parameter,
                                    [name, completion](std::optional<nlohmann::json> result,
                                                       std::optional<std::string> error) {
                                        if (error) {
                                            log_error("js_execute failed " + name + " " + *error);
                                            return;
                                        }
                                        if (completion) completion(std::move(result));
                                    });
    } catch (const VKOError& e) {
        log_error("cannot js_execute " + e.localized_description());
    }
}

std::vector<std::shared_ptr<VKOMessage>> VKODetailFullWebViewController::page_messages() const {
    if (!last_thread_) return {};
    return VKOThreadUtility::messages_for_folder(*last_thread_, selected_folder());
}

std::shared_ptr<VKOMessage> VKODetailFullWebViewController::neighbour_message(int offset) {
    if (!selected_message_ || !last_thread_) return nullptr;
    auto list = page_messages();
    const auto n = list.size();
    if (n < 2) return nullptr;
    if (n >= 4 && !is_expanded) list = {list[0], list[n - 2], list[n - 1]};
    auto it = std::find(list.begin(), list.end(), selected_message_);
    if (it == list.end()) return nullptr;
    const auto size = static_cast<long>(list.size());
    long j = (it - list.begin()) + offset;
    if (j < 0) j = size - 1;
    if (j >= size) j = 0;
    return list[static_cast<std::size_t>(j)];
}

void VKODetailFullWebViewController::select_message_in_page(int offset) {
    auto m = neighbour_message(offset);
    if (!m) return;
    run_page_script("vko_select_message(" + quoted_id(page_form(m->zguid())) + ")");
}

void VKODetailFullWebViewController::toggle_quote() {
    if (!selected_message_ || !selected_message_->zguid()) return;
    run_page_script("vko_show_quote(" + quoted_id(page_form(selected_message_->zguid())) + ")");
}

void VKODetailFullWebViewController::toggle_header() {
    if (!selected_message_ || !last_thread_ || !selected_message_->zguid()) return;
    const auto list = page_messages();
    const bool last = !list.empty() && list.back() == selected_message_;
    run_page_script("vko_toggle_header(" + quoted_id(page_form(selected_message_->zguid())) + "," +
                    (last ? "false" : "true") + ")");
}

// --- expansion ---

void VKODetailFullWebViewController::expand_thread(bool hide_expander) {
    if (!last_thread_ || !last_render_ || !last_render_->url) return;
    const auto render_folder = last_render_->url->parent_path();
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
                html_template, render_folder, 300));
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

// --- links and attachments ---

void VKODetailFullWebViewController::decide_link(const std::string& uri) {
    switch (classify_link(uri, true)) {
        case detail_link::browser:
            services_.open_url(uri);
            return;
        case detail_link::composer: {
            std::string rest = uri.substr(uri.find(':') + 1);
            rest = rest.substr(0, rest.find('?'));
            std::unique_ptr<char, decltype(&g_free)> mail(
                g_uri_unescape_string(rest.c_str(), nullptr), g_free);
            VKOComposerInfoBag bag;
            if (mail && *mail.get())
                bag.ci_to.push_back(
                    {mail.get(), "", VKOAddressUtility::unique_address_id(mail.get(), "")});
            VKOActionManager::arguments args;
            args.composer_bag = bag;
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

void VKODetailFullWebViewController::fetch_page_attachments(
    const std::shared_ptr<VKOThread>& thread, attachment_type_filter filter, bool force) {
    if (!thread || !last_render_ || !last_render_->url) return;
    const auto page_folder = last_render_->url->parent_path();
    std::weak_ptr<VKODetailFullWebViewController> weak = weak_from_this();
    fetch_detail_thread_attachments_op(
        thread, filter, force,
        [weak, page_folder](std::optional<VKOAttachmentShadowList> shadows,
                            std::optional<VKOError> error) {
            if (error) {
                log_error("error get attachment " + error->localized_description());
                return;
            }
            if (!shadows || shadows->empty()) return;
            platform::main_queue().async([weak, page_folder, shadows = *shadows] {
                if (auto self = weak.lock()) self->set_attachment_in_page(shadows, page_folder);
            });
        });
}

void VKODetailFullWebViewController::set_attachment_in_page(const VKOAttachmentShadowList& shadows,
                                                            const fs::path& page_folder) {
    const auto& first = shadows.front();
    const auto thread_zguid = first && first->message && first->message->thread
                                  ? std::optional<std::string>(first->message->thread->zguid)
                                  : std::nullopt;
    if (!last_thread_zguid_ || thread_zguid != last_thread_zguid_) return;
    for (const auto& shadow : shadows) {
        if (!shadow || shadow->downloaded != 1 || shadow->is_image != 1 || !shadow->message)
            continue;
        if (!VKOHtmlRenderUtility::copy_image_attach(*shadow, page_folder)) continue;
        call_page_function("vko_set_attachment",
                           nlohmann::json{{"message_guid", page_form(shadow->message->zguid)},
                                          {"attach_guid", page_form(shadow->zguid)},
                                          {"name", safe_path_component(shadow->name)}});
    }
}

void VKODetailFullWebViewController::fetch_detail_thread_attachments_op(
    const std::shared_ptr<VKOThread>& thread, attachment_type_filter filter, bool force,
    VKOAttachmentManager::completion done) {
    auto op = services_.thread_download(thread, filter, force, std::move(done));
    if (!op) {
        log_error("fetch_detail_thread_attachments_op missing op");
        return;
    }
    attachment_detail_queue.add_operation(op);
}

void VKODetailFullWebViewController::fetch_detail_message_attachments_op(
    const std::shared_ptr<VKOMessage>& message, attachment_type_filter filter, bool force,
    VKOAttachmentManager::completion done) {
    auto op = services_.message_download(message, filter, force, std::move(done));
    if (!op) {
        log_error("fetch_detail_message_attachments_op missing op");
        return;
    }
    attachment_detail_queue.add_operation(op);
}

void VKODetailFullWebViewController::open_attached_message(
    const std::shared_ptr<VKOAttachment>& attachment, message_file_kind kind) {
    auto message = attachment->message();
    std::weak_ptr<VKODetailFullWebViewController> weak = weak_from_this();
    fetch_detail_message_attachments_op(
        message, attachment_type_filter::all, false,
        [weak, attachment, message, kind](std::optional<VKOAttachmentShadowList>,
                                          std::optional<VKOError> error) {
            if (error) {
                log_error("error open_attached_message " + error_text(error));
                return;
            }
            platform::main_queue().async([weak, attachment, message, kind] {
                auto self = weak.lock();
                if (!self) return;
                // The file is in place before the row says so; the row's
                // change may reach this thread later.
                fs::path file;
                std::error_code ec;
                try {
                    file = VKOPathUtility::attachment_file_path(*attachment);
                } catch (const std::exception& e) {
                    log_error(std::string("open_attached_message ") + e.what());
                    return;
                }
                if (!fs::is_regular_file(file, ec)) {
                    log_error("open_attached_message missing " + file.string());
                    return;
                }
                self->services_.open_message_file(file, kind, message->account());
            });
        });
}

VKOAttachmentManager::completion VKODetailFullWebViewController::export_message_attachments(
    const std::shared_ptr<VKOMessage>& message, const std::optional<fs::path>& folder) {
    std::weak_ptr<VKODetailFullWebViewController> weak = weak_from_this();
    return [weak, message, folder](std::optional<VKOAttachmentShadowList>,
                                   std::optional<VKOError> error) {
        if (error) {
            log_error("error export_message_attachments " + error_text(error));
            return;
        }
        platform::main_queue().async([weak, message, folder] {
            auto self = weak.lock();
            if (!self || !message) return;
            self->export_attachments_to_disk(
                folder, VKOMessageUtility::message_attachments(
                            *message, attachment_type_filter::all, downloaded_filter::any));
        });
    };
}

VKOAttachmentManager::completion VKODetailFullWebViewController::export_thread_attachments(
    const std::shared_ptr<VKOThread>& thread, const std::optional<fs::path>& folder) {
    std::weak_ptr<VKODetailFullWebViewController> weak = weak_from_this();
    return [weak, thread, folder](std::optional<VKOAttachmentShadowList>,
                                  std::optional<VKOError> error) {
        if (error) {
            log_error("error export_thread_attachments " + error_text(error));
            return;
        }
        platform::main_queue().async([weak, thread, folder] {
            auto self = weak.lock();
            if (!self || !thread) return;
            self->export_attachments_to_disk(
                folder, VKOThreadUtility::attachments_of_messages(
                            *thread, attachment_type_filter::all, downloaded_filter::any));
        });
    };
}

void VKODetailFullWebViewController::save_all_attachments(
    const std::shared_ptr<VKOThread>& thread) {
    if (!thread) return;
    fetch_detail_thread_attachments_op(thread, attachment_type_filter::all, false,
                                       export_thread_attachments(thread, std::nullopt));
}

void VKODetailFullWebViewController::export_attachments_to_disk(
    const std::optional<fs::path>& folder,
    const std::vector<std::shared_ptr<VKOAttachment>>& attachments) {
    if (!platform::is_main_thread()) {
        std::weak_ptr<VKODetailFullWebViewController> weak = weak_from_this();
        platform::main_queue().async([weak, folder, attachments] {
            if (auto self = weak.lock()) self->export_attachments_to_disk(folder, attachments);
        });
        return;
    }
    const auto target = folder ? folder : services_.downloads_folder();
    if (!target) {
        log_error("error export_attachments_to_disk missing path");
        return;
    }
    std::optional<fs::path> last;
    for (const auto& a : attachments) {
        if (!a || a->downloaded() != 1 || !a->name() || a->name()->empty()) continue;
        fs::path source;
        try {
            source = VKOPathUtility::attachment_file_path(*a);
        } catch (const std::exception&) {
            continue;
        }
        if (auto copy = create_attachment_path(source, *a->name(), *target)) last = copy;
    }
    if (last) services_.reveal(*last);
}
