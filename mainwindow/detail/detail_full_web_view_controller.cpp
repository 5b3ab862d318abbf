/*
 * Sets up the detail pane and connects it to the outside. The constructor gives each service the
 * caller left empty a default, except icon_for_row and main_context. post_load_interface then
 * subscribes to account events and two notifications; it needs a pane already owned by a
 * shared_ptr, as make returns. What those events trigger is posted to the main queue with a weak
 * pointer, so it does nothing once the pane is gone. Pages are shown in web views from pool_,
 * whose callbacks lead back into the pane.
 */
#include "mainwindow/detail/detail_full_web_view_controller.h"

#include "Core/config/config.h"
#include "Core/logging/log.h"
#include "mainwindow/appearance/dark_mode.h"
#include "mainwindow/detail/message_file_window.h"
#include "mainwindow/inbox/inbox_image_manager.h"
#include "mainwindow/presenters/presenter_utility.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/file_system.h"
#include "platform/system/workspace.h"
#include "store/path_utility.h"

// The pane itself: the services it reaches out through, its widget, the
// notifications it follows and its pool of web views. The rest of the class
// is defined by what it does, each part in a file of its own:
// detail_page_loading.cpp (a selection rendered and loaded),
// detail_page_bridge.cpp (what the page reports), detail_page_updates.cpp
// (sender pictures and thread changes put into the page),
// detail_page_calls.cpp (the calls into the page), detail_thread_expansion.cpp,
// detail_page_frames.cpp (the mail documents the page shows in frames),
// detail_page_links.cpp and detail_attachments.cpp.

namespace fs = std::filesystem;
using T = vko_action_type;

namespace {

// A missing render path gives the view an empty one, and a script that is not configured or cannot
// be read gives it an empty script; neither keeps the view from being made.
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

std::shared_ptr<VKODetailFullWebViewController> VKODetailFullWebViewController::make(
    VKODetailServices services) {
    return std::make_shared<VKODetailFullWebViewController>(std::move(services));
}

// Runs before a shared_ptr owns the pane, so weak_from_this would be empty here. The default
// functions capture nothing of the pane and look up their managers at each call.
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
    if (!s.tell)
        s.tell = [](const std::string& title, const std::string& text) {
            VKOPresenterUtility::show_alert(title, text);
        };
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
    // Placed after the defaults so that it covers them as well as what the caller passed:
    // run_action is replaced outright, perform_action is wrapped in a filter.
    if (s.temporary) {
        s.run_action = [](const std::shared_ptr<VKORunActionInfo>&) {
            log_warn("temporary message: no action");
        };
        // The chosen function is moved into the closure before the member is assigned, so
        // `perform` is the unfiltered one and the filter does not call itself. copy_address, for
        // instance, goes through; a type not listed below ends in a warning.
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
    // Taken here so that views made before the first dark_mode_changed_noty already get the
    // current style from make_web_view.
    dark_mode = app_dark_mode.load();
}

Gtk::Box& VKODetailFullWebViewController::view() {
    if (!box_) {
        box_ = std::make_unique<Gtk::Box>(Gtk::Orientation::VERTICAL);
        box_->set_name("detail_pane");
        box_->set_hexpand(true);
        box_->set_vexpand(true);
        // Views made before the box existed are added now; later ones are added by reuse_web_view,
        // so each widget enters the box once.
        for (auto& v : pool_)
            if (auto* widget = v->widget()) box_->append(*widget);
    }
    return *box_;
}

// shared_from_this no longer works in a destructor, so the delegate is removed by a raw pointer to
// the same base it was added as.
VKODetailFullWebViewController::~VKODetailFullWebViewController() {
    services_.account_manager->multi_delegate.remove(
        static_cast<VKOAccountManagerEventProtocol*>(this));
    render_queue.cancel_all_operations();
    attachment_detail_queue.cancel_all_operations();
}

void VKODetailFullWebViewController::post_load_interface() {
    services_.account_manager->multi_delegate.add(
        std::static_pointer_cast<VKOAccountManagerEventProtocol>(shared_from_this()));
    std::weak_ptr<VKODetailFullWebViewController> weak = weak_from_this();
    icon_observer_ = platform::notification_center::default_center().add_observer(
        "icon_downloaded_noty", nullptr, [weak](const platform::notification& n) {
            const auto* mail = n.info<std::string>("mail");
            if (!mail) return;
            // The address is copied into the block, as `mail` points into a notification that may
            // be gone when the main queue gets to it.
            platform::main_queue().async([weak, mail = *mail] {
                if (auto self = weak.lock()) self->refresh_icons_for_mail(mail);
            });
        });
    appearance_observer_ = platform::notification_center::default_center().add_observer(
        "dark_mode_changed_noty", nullptr, [weak](const platform::notification&) {
            // The mode is read when the block runs, not when the notification came, so after two
            // quick changes both blocks can apply the latest one.
            platform::main_queue().async([weak] {
                if (auto self = weak.lock()) self->update_appearance(app_dark_mode.load());
            });
        });
}

// Acts on threads_changed alone, whatever the account or folder. The list is copied into the
// block, so it outlives this call until select_threads gets it.
void VKODetailFullWebViewController::account_event(
    const std::shared_ptr<VKOAccount>&, const std::shared_ptr<VKOFolder>&,
    const std::vector<std::shared_ptr<VKOThread>>& threads, account_event_type event, bool) {
    if (event != account_event_type::threads_changed) return;
    std::weak_ptr<VKODetailFullWebViewController> weak = weak_from_this();
    platform::main_queue().async([weak, threads] {
        if (auto self = weak.lock()) self->select_threads(threads);
    });
}

// Restyles the whole pool, idle views included, because reuse_web_view hands out a pooled view
// without styling it. The selection is then rendered again into the current view, if there is one;
// with no selection yet an empty list is rendered.
void VKODetailFullWebViewController::update_appearance(bool dark) {
    dark_mode = dark;
    for (auto& view : pool_) view->style(dark);
    if (web_view_)
        render_threads(last_threads_.value_or(std::vector<std::shared_ptr<VKOThread>>{}),
                       web_view_);
}

// Takes the first view not in use and shows its widget; the pool grows only when all are taken.
// With a single view that is in use, the next call makes a second.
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

// The callbacks hold the pane weakly: the pane owns the view through pool_, and a shared_ptr in
// them would close a cycle that keeps both alive.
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
    view->on_press = [weak](double x, double y) {
        if (auto self = weak.lock()) self->page_pressed(x, y);
    };
    view->style(dark_mode);
    return view;
}

std::shared_ptr<VKOFolder> VKODetailFullWebViewController::selected_folder() const {
    return services_.account_manager->my_selected_folder();
}
