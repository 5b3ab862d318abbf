#include "composer/window/ui/composer_window.h"

#include "composer/window/composer_manager.h"

std::unique_ptr<Gtk::Window> VKOComposerWindowController::make_window(platform::size content) {
    auto window = std::make_unique<VKOGenericWindow>();
    window->set_default_size(static_cast<int>(content.width), static_cast<int>(content.height));
    window->set_size_request(minimum_width, minimum_height);
    window->set_resizable(true);
    window->set_deletable(true);
    // Connected before the generic close observer: a request the composer
    // answers itself stops here, and the owner hears only of real closes.
    window->signal_close_request().connect(
        [this] {
            if (closing_for_real_) return false;
            if (auto c = composer()) {
                c->session()->close_composer();
                return true;
            }
            return false;
        },
        false);
    return window;
}

std::shared_ptr<VKOViewController> VKOComposerWindowController::make_content_view_controller() {
    return std::make_shared<VKOComposerViewController>(
        VKOComposerMacManager::shared()->composer_services);
}

std::shared_ptr<VKOComposerViewController> VKOComposerWindowController::composer() const {
    return std::dynamic_pointer_cast<VKOComposerViewController>(content_view_controller());
}

void VKOComposerWindowController::close_now() {
    closing_for_real_ = true;
    if (auto* w = window()) VKOLookups::unmap_controller(w->gobj());
    if (auto* w = window()) w->close();
}

void VKOComposerWindowController::window_did_load() {
    auto* w = window();
    auto c = composer();
    if (!w || !c) return;
    w->set_title("");
    c->window = w;
    std::weak_ptr<VKOComposerViewController> composer = c;
    // The controller may outlive its window (a page's late answer holds
    // it): it never refers to a window that is gone.
    w->signal_destroy().connect([composer] {
        if (auto c = composer.lock()) c->window = nullptr;
    });
    // The application menus find the composer from its focused window.
    VKOLookups::map_controller(w->gobj(), c);
    // The window refers to its controller without owning it.
    std::weak_ptr<VKOGenericWindowController> weak = shared_from_this();
    c->close_for_real = [weak] {
        if (auto self = std::static_pointer_cast<VKOComposerWindowController>(weak.lock()))
            self->close_now();
    };
    auto actions = Gio::SimpleActionGroup::create();
    // Each acts in its turn after the keys and clicks the window holds for
    // the page: a send or a save typed right after words acts on them.
    auto add = [&](const char* name, std::function<void(VKOComposerViewController&)> body) {
        actions->add_action(name, [composer, body] {
            if (auto c = composer.lock())
                c->in_turn([composer, body] {
                    if (auto c = composer.lock()) body(*c);
                });
        });
    };
    add("send", [](VKOComposerViewController& c) { c.send(0); });
    add("send-archive", [](VKOComposerViewController& c) { c.send(1); });
    add("attach", [](VKOComposerViewController& c) { c.choose_attachments(); });
    add("save", [](VKOComposerViewController& c) { c.save_draft(); });
    // As the File menu's Close does in the main window; the request goes
    // through the composer's own questions. It asks at once: the question
    // holds what the window holds until it is answered.
    actions->add_action("close", [w] { w->close(); });
    w->insert_action_group("composer", actions);
    auto shortcuts = Gtk::ShortcutController::create();
    shortcuts->set_scope(Gtk::ShortcutScope::LOCAL);
    // Ahead of the editor, which would take Return for itself.
    shortcuts->set_propagation_phase(Gtk::PropagationPhase::CAPTURE);
    auto bind = [&](const char* trigger, const char* action) {
        shortcuts->add_shortcut(Gtk::Shortcut::create(Gtk::ShortcutTrigger::parse_string(trigger),
                                                      Gtk::NamedAction::create(action)));
    };
    bind("<Control>Return", "composer.send");
    bind("<Control><Shift>Return", "composer.send-archive");
    bind("<Control><Shift>a", "composer.attach");
    bind("<Control>s", "composer.save");
    bind("<Control>w", "composer.close");
    w->add_controller(shortcuts);
}
