#include "preferences/ui/preference_window.h"

#include "Core/logging/log.h"
#include "platform/foundation/localization.h"
#include "platform/ui/layer_widget.h"
#include "preferences/ui/accounts_pane.h"
#include "preferences/ui/general_panes.h"
#include "preferences/ui/organize_pane.h"
#include "preferences/ui/signature_pane.h"

using platform::localized;

VKOPreferenceServices& VKOPreferenceServices::shared() {
    static VKOPreferenceServices services;
    return services;
}

std::shared_ptr<platform::entity::main_context> VKOPreferenceServices::main_context() const {
    return context ? context : platform::entity::main_context::shared();
}

const std::vector<VKOPreferenceContentController::page>& VKOPreferenceContentController::pages() {
    static const std::vector<page> all = {{"general", "General"},
                                          {"accounts", "Accounts"},
                                          {"signature", "Signature"},
                                          {"organize", "Organize"},
                                          {"advanced", "Advanced"}};
    return all;
}

std::shared_ptr<VKOViewController> VKOPreferenceContentController::make_pane(
    const std::string& identifier) {
    if (identifier == "general") return std::make_shared<VKOPrefGeneralViewController>();
    if (identifier == "accounts") return std::make_shared<VKOPrefAccountViewController>();
    if (identifier == "signature") return std::make_shared<VKOPrefSignatureViewController>();
    if (identifier == "organize") return std::make_shared<VKOPrefOrganizeViewController>();
    if (identifier == "advanced") return std::make_shared<VKOPrefAdvancedViewController>();
    if (identifier == "alias") return std::make_shared<VKOPrefAliasViewController>();
    return nullptr;
}

void VKOPreferenceContentController::setup_interface() {
    auto& root = view();
    root.set_orientation(Gtk::Orientation::HORIZONTAL);
    sidebar_.set_stack(stack_);
    sidebar_.set_size_request(140, -1);
    stack_.set_hexpand(true);
    stack_.set_vexpand(true);
    stack_.set_transition_type(Gtk::StackTransitionType::NONE);
    for (const auto& p : pages()) {
        auto* holder = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL);
        stack_.add(*holder, p.identifier, localized(p.label));
    }
    name_sidebar_rows();
    root.append(sidebar_);
    root.append(stack_);
    page_changed_ = stack_.property_visible_child_name().signal_changed().connect(
        [this] { show_page(stack_.get_visible_child_name().raw()); });
    show_page("general");
}

void VKOPreferenceContentController::name_sidebar_rows() {
    platform::set_accessible_label(sidebar_, localized("Sidebar"));
    if (auto* scroller = sidebar_.get_first_child())
        platform::set_accessible_label(*scroller, localized("Sidebar"));
    // The sidebar's rows hold a label each but are read as empty rows: each
    // is named by its page's title.
    std::function<void(Gtk::Widget&)> walk = [&](Gtk::Widget& widget) {
        for (auto* child = widget.get_first_child(); child; child = child->get_next_sibling()) {
            if (auto* row = dynamic_cast<Gtk::ListBoxRow*>(child)) {
                auto* label = dynamic_cast<Gtk::Label*>(row->get_child());
                if (label) platform::set_accessible_label(*row, label->get_text());
            }
            walk(*child);
        }
    };
    walk(sidebar_);
}

void VKOPreferenceContentController::show_page(const std::string& identifier) {
    auto* holder = dynamic_cast<Gtk::Box*>(stack_.get_child_by_name(identifier));
    if (!holder) return;
    if (stack_.get_visible_child_name().raw() != identifier) {
        // The page change comes back here through the stack's signal.
        stack_.set_visible_child(identifier);
        return;
    }
    if (staying_) return;
    wanted_ = identifier;
    std::weak_ptr<VKOPreferenceContentController> weak = weak_from_this();
    if (!may_leave([weak] {
            auto self = weak.lock();
            if (!self) return;
            // On the page last chosen, now built.
            const auto wanted = self->wanted_;
            self->staying_ = true;
            self->stack_.set_visible_child(wanted);
            self->staying_ = false;
            self->replace_pane(wanted);
        }))
        return;
    replace_pane(identifier);
}

bool VKOPreferenceContentController::may_leave(std::function<void()> go) {
    if (!std::dynamic_pointer_cast<VKOPrefSignatureViewController>(pane_)) return true;
    settle([go = std::move(go)](bool leave) {
        if (leave) go();
    });
    return false;
}

void VKOPreferenceContentController::settle(std::function<void(bool)> done) {
    auto signature = std::dynamic_pointer_cast<VKOPrefSignatureViewController>(pane_);
    if (!signature) return done(true);
    // One look at a time: the pending one goes on to the page last chosen.
    if (asking_) return done(false);
    asking_ = true;
    std::weak_ptr<VKOPreferenceContentController> weak = weak_from_this();
    signature->before_leaving(
        // The question shows over the pane it is about, in a window the user
        // sees (a quit may come while another window is in front).
        [weak] {
            auto self = weak.lock();
            if (!self) return;
            self->stay();
            if (auto* window = dynamic_cast<Gtk::Window*>(self->view().get_root()))
                window->present();
        },
        [weak, done = std::move(done)](bool leave) {
            if (auto self = weak.lock()) self->asking_ = false;
            done(leave);
        });
}

void VKOPreferenceContentController::stay() {
    if (current_.empty() || stack_.get_visible_child_name().raw() == current_) return;
    staying_ = true;
    stack_.set_visible_child(current_);
    staying_ = false;
}

void VKOPreferenceContentController::replace_pane(const std::string& identifier) {
    auto* holder = dynamic_cast<Gtk::Box*>(stack_.get_child_by_name(identifier));
    if (!holder) return;
    if (pane_) {
        auto& old = pane_->view();
        if (auto* parent = dynamic_cast<Gtk::Box*>(old.get_parent())) parent->remove(old);
    }
    current_ = identifier;
    pane_ = make_pane(identifier);
    if (!pane_) return;
    holder->append(pane_->view());
    log_verbose("preferences show " + identifier);
}

std::unique_ptr<Gtk::Window> VKOPreferenceWindowController::make_window(platform::size content) {
    auto window = std::make_unique<VKOGenericWindow>();
    window->set_default_size(static_cast<int>(content.width), static_cast<int>(content.height));
    window->set_resizable(false);
    window->set_deletable(true);
    // A window group of its own: a modal window elsewhere in the application
    // (the welcome screen before any account is signed in) takes the input
    // of its group only, so the preferences, where an account is added, stay
    // usable. The window keeps the group; its own dialogs join it.
    Gtk::WindowGroup::create()->add_window(*window);
    // Before the close is followed (which tells the owner): a pane with
    // unsaved edits asks first, and may keep the window open.
    std::weak_ptr<VKOGenericWindowController> weak = weak_from_this();
    window->signal_close_request().connect(
        [weak] {
            auto self = std::dynamic_pointer_cast<VKOPreferenceWindowController>(weak.lock());
            return self && self->close_request();
        },
        false);
    return window;
}

std::shared_ptr<VKOViewController> VKOPreferenceWindowController::make_content_view_controller() {
    return std::make_shared<VKOPreferenceContentController>();
}

void VKOPreferenceWindowController::window_did_load() {
    if (auto* w = window()) w->set_title(localized("Preferences"));
}

bool VKOPreferenceWindowController::close_request() {
    auto* pane = content();
    if (closing_ || !pane) return false;
    std::weak_ptr<VKOGenericWindowController> weak = weak_from_this();
    if (pane->may_leave([weak] {
            auto self = std::dynamic_pointer_cast<VKOPreferenceWindowController>(weak.lock());
            if (!self || !self->window()) return;
            self->closing_ = true;
            self->window()->close();
        }))
        return false;
    return true;
}

VKOPreferenceContentController* VKOPreferenceWindowController::content() const {
    return dynamic_cast<VKOPreferenceContentController*>(content_view_controller().get());
}

void VKOPreferenceWindowOpener::install(const Glib::RefPtr<Gtk::Application>& application) {
    application_ = application;
    std::weak_ptr<VKOPreferenceWindowOpener> weak = weak_from_this();
    application->add_action("preferences", [weak] {
        if (auto self = weak.lock()) self->show();
    });
    application->set_accel_for_action("app.preferences", "<Control>comma");
}

void VKOPreferenceWindowOpener::show() {
    if (!kept_) {
        kept_ = open_window_controller<VKOPreferenceWindowController>(
            std::string(VKOPreferenceWindowController::frame_key), shared_from_this());
        if (application_ && application_->is_registered())
            application_->add_window(*kept_->window());
    }
    kept_->show_window();
}

void VKOPreferenceWindowOpener::before_quit(std::function<void(bool)> done) {
    auto* pane = kept_ ? kept_->content() : nullptr;
    if (!pane) return done(true);
    pane->settle(std::move(done));
}

void VKOPreferenceWindowOpener::window_controller_closed(VKOGenericWindowController& controller) {
    if (kept_.get() == &controller) kept_.reset();
}
