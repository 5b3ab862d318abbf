// The windows around the main one: composers brought forward, the contacts
// and Actions windows, the menus' window commands, undo in the active
// window, and the services the panes reach the windows through.
#include <algorithm>
#include <memory>

#include "Core/config/config.h"
#include "Core/logging/log.h"
#include "actions/action_manager.h"
#include "app/shell/app_delegate.h"
#include "app/shell/print_operation.h"
#include "composer/commands/ui/desktop_compose_environment.h"
#include "composer/drafts/draft_operations.h"
#include "composer/window/composer_manager.h"
#include "google/account_manager.h"
#include "google/account_services.h"
#include "mainwindow/interface/interface.h"
#include "mainwindow/presenters/gtk_presenter_backend.h"
#include "mainwindow/thread_list/row_icon_source.h"
#include "mainwindow/window/gtk_window_registry.h"
#include "people/contact_system_operations.h"
#include "people/icon_manager.h"
#include "platform/dispatch/queue.h"
#include "platform/entity/main_context.h"
#include "platform/system/workspace.h"
#include "platform/ui/alert.h"

namespace {

// mark_composer_window and is_composer_window share this key. Only the presence of a value counts,
// never the value itself.
constexpr const char* kComposerKey = "kova-composer";

}  // namespace

// The mark is plain data attached to the window, so any Gtk::Window can carry it whatever its
// class. The 1 is a non-null token that is never dereferenced, so nothing has to be freed with the
// window.
void mark_composer_window(Gtk::Window& window) {
    window.set_data(kComposerKey, GINT_TO_POINTER(1));
}

bool is_composer_window(const Gtk::Window& window) {
    // get_data is not a const method, hence the cast; the window is only read here.
    return const_cast<Gtk::Window&>(window).get_data(kComposerKey) != nullptr;
}

// In a composer the focused body (or field) undoes its own editing; the
// mail commands are the main window's.
void AppDelegate::undo_in_active_window(bool redo) {
    // The empty callback keeps the main window's undo commands out of the other windows. The first
    // active window that is not the main one ends the search.
    for (Gtk::Window* w : application_->get_windows())
        if (w->is_active() && w != main_controller_.get()) return undo_in_window(*w, redo, {});
    // Also reached when no window of the application is active, so the command then falls to the
    // main window.
    if (main_controller_) undo_in_window(*main_controller_, redo, window_commands_undo());
}

// The returned function checks main_controller_ at each call, because the window may be gone by
// the time the undo runs.
window_undo AppDelegate::window_commands_undo() {
    return [this](bool redo) {
        if (!main_controller_) return;
        if (redo)
            main_controller_->undo_manager->redo();
        else
            main_controller_->undo_manager->undo();
    };
}

// The controller is made on the first call and reused until its window closes, so repeated calls
// raise the same window. Without a store nothing is made and the call ends with a log line.
void AppDelegate::show_contacts() {
    if (!my_contact_controller) {
        auto context = platform::entity::main_context::shared();
        if (!context) {
            log_error("show_contacts without a store");
            return;
        }
        my_contact_controller =
            std::make_unique<VKOContactWindowController>(context, VKOContactManager::shared());
        // Dropping the controller on close makes the next show_contacts build a fresh one.
        my_contact_controller->on_closed = [this] { my_contact_controller.reset(); };
        application_->add_window(my_contact_controller->window());
    }
    my_contact_controller->window().present();
}

void AppDelegate::show_contact(const std::string& mail) {
    show_contacts();
    // show_contacts leaves the controller null when there is no store, hence the second check.
    if (my_contact_controller) my_contact_controller->table().select_mail(mail);
}

void AppDelegate::show_actions() {
    // The store is asked for only while no controller exists; an Actions window that is already
    // there is shown without this test.
    if (!my_action_controller && !platform::entity::main_context::shared()) {
        log_error("show_actions without a store");
        return;
    }
    // A true result must mean that my_action_controller and its window are both set, since the
    // next line dereferences them. On false the window is not added to the application.
    if (show_action_window(my_action_controller, shared_from_this()))
        application_->add_window(*my_action_controller->window());
}

void AppDelegate::window_controller_closed(VKOGenericWindowController& controller) {
    // Compared by address, so the closing of any other controller leaves the Actions window alone.
    if (my_action_controller.get() == &controller) my_action_controller.reset();
}

void AppDelegate::bring_windows_forward() {
    const auto windows = application_->get_windows();
    // none_of is true for an empty list, so the main window is also presented when the application
    // lists no window. With the main window hidden and one composer visible it is false, and only
    // the composer is raised.
    const bool none_visible = std::none_of(windows.begin(), windows.end(),
                                           [](Gtk::Window* w) { return w->get_visible(); });
    if (none_visible && main_controller_) main_controller_->present();
    // Composers come after the main window, so that presenting it does not leave it in front of
    // them.
    for (Gtk::Window* w : open_composers()) w->present();
}

void AppDelegate::show_main_window() {
    bring_windows_forward();
}

std::vector<Gtk::Window*> AppDelegate::open_composers() const {
    std::vector<Gtk::Window*> composers;
    for (Gtk::Window* w : application_->get_windows()) {
        // Hidden composers are left out, so bring_windows_forward does not make them reappear.
        if (w->get_visible() && is_composer_window(*w)) composers.push_back(w);
    }
    return composers;
}

void AppDelegate::install_menus() {
    auto& menus = VKOAppMenu::shared();
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    // The body is a plain function pointer, so the lambdas given to it cannot capture anything and
    // get the delegate as an argument. If the delegate is gone, the menu command does nothing. The
    // entries further down that capture this directly need the delegate to outlive them.
    auto with_self = [weak](void (*body)(AppDelegate&)) {
        return [weak, body] {
            if (auto self = weak.lock()) body(*self);
        };
    };
    // Only the pointer to the name is kept, so pass string literals.
    auto activate = [this](const char* name) {
        return [this, name] { application_->activate_action(name); };
    };
    menus.quit = with_self([](AppDelegate& d) { d.request_termination(); });
    menus.show_main_window = with_self([](AppDelegate& d) { d.show_main_window(); });
    menus.send_logs = activate("send-logs");
    menus.show_contacts = activate("contacts");
    menus.show_actions = activate("actions");
    menus.show_preferences = activate("preferences");
    menus.undo = activate("undo");
    menus.redo = activate("redo");
    // A text field with the focus undoes its own typing; otherwise the
    // window's commands decide.
    auto commands_can = [this](bool redo) {
        // Without a main window both Undo and Redo are reported as unavailable.
        if (!main_controller_) return false;
        if (is_text_editor(main_controller_->get_focus())) return true;
        const auto& undo = *main_controller_->undo_manager;
        return redo ? undo.can_redo() : undo.can_undo();
    };
    menus.can_undo = [commands_can] { return commands_can(false); };
    menus.can_redo = [commands_can] { return commands_can(true); };
    // Acts on whichever window is active, while minimize, zoom and full_screen act on the main
    // window even when another one has the focus.
    menus.close_window = [this] {
        for (Gtk::Window* w : application_->get_windows())
            if (w->is_active()) w->close();
    };
    menus.minimize = [this] {
        if (main_controller_) main_controller_->minimize();
    };
    // A toggle: a maximized window is restored, any other is maximized. full_screen works the same
    // way.
    menus.zoom = [this] {
        if (!main_controller_) return;
        if (main_controller_->is_maximized())
            main_controller_->unmaximize();
        else
            main_controller_->maximize();
    };
    menus.full_screen = [this] {
        if (!main_controller_) return;
        if (main_controller_->is_fullscreen())
            main_controller_->unfullscreen();
        else
            main_controller_->fullscreen();
    };
    menus.show_data_folder = [] {
        const auto& data = VKOConfig::shared().app_data_path;
        auto workspace = platform::workspace::current();
        if (data && workspace) workspace->open_uri(Glib::filename_to_uri(data->string()), true);
    };
    // The active window is looked up when the command runs, not when the menus are installed, so
    // the edit goes to the window in use at that moment.
    auto clipboard_action = [this](const char* action, guint keyval) {
        return [this, action, keyval] {
            for (Gtk::Window* w : application_->get_windows())
                if (w->is_active()) edit_in_window(*w, action, keyval);
        };
    };
    menus.cut = clipboard_action("clipboard.cut", GDK_KEY_x);
    menus.copy = clipboard_action("clipboard.copy", GDK_KEY_c);
    menus.paste = clipboard_action("clipboard.paste", GDK_KEY_v);
    menus.select_all = clipboard_action("selection.select-all", GDK_KEY_a);
}

// Needs main_controller_ to be set already: the registry and the presenter backend take its raw
// pointer as it is now and do not follow a later change of the member. The delegate must also be
// owned by a shared_ptr by then, or the weak references taken here stay empty and their callbacks
// find no delegate.
void AppDelegate::install_window_services() {
    VKOLookups::set_registry(
        std::make_shared<VKOGtkWindowRegistry>(application_, main_controller_.get()));
    platform::workspace::set_current(platform::make_desktop_workspace(
        [](const std::string& text) {
            if (auto display = Gdk::Display::get_default())
                display->get_clipboard()->set_text(text);
        },
        [] {
            // Each call makes a new launch context, and its reference passes to the caller.
            // Without a display the result is null.
            auto display = Gdk::Display::get_default();
            return display
                       ? G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(display->gobj()))
                       : nullptr;
        }));
    VKOPresenterUtility::set_backend(
        std::make_shared<VKOGtkPresenterBackend>(main_controller_.get()));
    VKOLaunchServices::shared().present_error = [](const VKOError& error) {
        VKOErrorUtility::present_error(error);
    };
    VKOAccountServices::set_signed_out_presenter(
        [weak = weak_from_this()](const std::string& mail, signed_out_reason reason) {
            // Shown from the main queue, with mail and reason copied because the references end
            // with the callback. The delegate is locked only when the block runs, so one that has
            // gone meanwhile shows nothing.
            platform::main_queue().async([weak, mail, reason] {
                if (auto self = weak.lock()) self->show_signed_out(mail, reason);
            });
        });
    // The rows of the thread list show the pictures of the icon service that
    // the start-up chain starts.
    VKOIconManagerRowSource::install(VKOIconManager::shared());
    auto& interface = VKOInterface::shared();
    interface.present_error = [](const VKOError& error) { VKOErrorUtility::present_error(error); };
    interface.make_print_operation = [](const std::shared_ptr<VKOThread>& thread,
                                        const std::shared_ptr<VKOMessage>& message,
                                        const std::shared_ptr<VKOFolder>& folder) {
        auto op = std::make_shared<VKOPrintOperation>();
        op->thread = thread;
        op->message = message;
        op->current_folder = folder;
        return std::static_pointer_cast<VKOBaseOperation>(op);
    };
    interface.make_contact_add_operation = [](const std::string& mail, const std::string& name) {
        auto op = std::make_shared<VKOContactSystemAddOperation>();
        // No address is the operation's own failure, shown to the user.
        if (!mail.empty()) op->contact_mail = mail;
        op->contact_name = name;
        return std::static_pointer_cast<VKOBaseOperation>(op);
    };
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    interface.show_system_contact = [weak](const std::string& mail) {
        if (auto self = weak.lock()) self->show_contact(mail);
    };
    auto actions = VKOActionManager::shared();
    // The selection is asked for at each call, so actions see the folder and threads selected at
    // that time.
    actions->selected_folder = [] { return VKOAccountManager::shared()->my_selected_folder(); };
    actions->selected_threads = [] { return VKOAccountManager::shared()->my_selected_threads(); };
    actions->interface_dispatcher = [](const std::shared_ptr<VKORunActionInfo>& info) {
        VKOInterface::shared().run_interface_action(info);
    };
    actions->warning_alert = [](const std::string& title, const std::string& text) {
        VKOPresenterUtility::show_alert(title, text);
    };
    auto composers = VKOComposerMacManager::shared();
    // A refusal is told in the composer of its draft, else above the main
    // window's panes: an alert would take the keys of whatever composer is
    // being typed in, and a typed space would answer it unread.
    actions->draft_refused = [weak, composers](const VKOActionManager::refusal& told) {
        auto self = weak.lock();
        // Tested first: during termination the refusal goes to hold_quit_for and to no window.
        // Otherwise the draft's composer is tried, then the main window's notices, and the alert
        // only when neither can tell it.
        if (self && VKOAppLifeCycle::shared().terminating) {
            self->hold_quit_for(told);
            return;
        }
        if (composers->tell_refusal(told.zguid, told.title, told.text)) return;
        if (self && self->main_controller_)
            self->main_controller_->notices().add(told.title, told.text);
        else
            VKOPresenterUtility::show_alert(told.title, told.text);
    };
    composers->window_opened = [weak](Gtk::Window& window) {
        // open_composers finds only windows that carry this mark and are listed by the
        // application, so both steps are needed.
        mark_composer_window(window);
        if (auto self = weak.lock()) self->application_->add_window(window);
    };
    // The queue's lambda names its reference return type because a deduced one would be a copy.
    // The dispatcher set below holds commands, which keeps it alive after this function returns.
    auto commands = std::make_shared<VKOComposeCommands>(desktop_compose_environment(
        [composers]() -> platform::operation_queue& { return composers->composer_queue; },
        [composers](const std::shared_ptr<VKODraftCreateDataOperation>& op) {
            composers->launch_composer(op);
        }));
    actions->compose_dispatcher = [commands](const std::shared_ptr<VKORunActionInfo>& info) {
        commands->run_compose_action(info);
    };
    actions->bring_composer_forward = [composers](const std::string& zguid) {
        return composers->bring_composer_forward(zguid);
    };
}

// Dereferences main_controller_, so the main window must exist. Without a store at this moment no
// observer is added.
void AppDelegate::follow_menu_inputs() {
    selection_listener_ = std::make_shared<menu_input_listener>(*main_controller_);
    VKOAccountManager::shared()->multi_delegate.add(selection_listener_);
    if (auto context = platform::entity::main_context::shared())
        store_subscription_ = context->add_observer([this](const platform::entity::change_set&) {
            // A store change asks for a rebuild only while threads are selected; with an empty
            // selection the menu bar is left as it is.
            if (main_controller_ && !VKOAccountManager::shared()->my_selected_threads().empty())
                main_controller_->menu_bar().request_rebuild();
        });
}
