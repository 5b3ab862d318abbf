#include "composer/editor/ui/composer_wk_web_view.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtkmm.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <optional>
#include <string_view>

#include "Core/config/config.h"
#include "Core/error/errors.h"
#include "Core/logging/log.h"
#include "content/html_manager.h"
#include "mainwindow/window/keyboard_events.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/localization.h"
#include "platform/web/web_view.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* k_assets_host = "assets";
constexpr const char* k_show_render = "Show Composer Render";

std::string lower_extension(const fs::path& file) {
    std::string ext = file.extension().string();
    if (!ext.empty()) ext.erase(0, 1);
    for (auto& c : ext) c = static_cast<char>(g_ascii_tolower(c));
    return ext;
}

std::string next_page_host() {
    static std::atomic<unsigned> counter{0};
    return "composer-" + std::to_string(++counter);
}

// Only our own editor script, and jQuery when the bundle has it, run in the
// page's world.
std::vector<std::string> editor_scripts() {
    std::vector<std::string> scripts;
    try {
        scripts.push_back(VKOHtmlManager::shared().load_resource("ComposerMac.js"));
    } catch (const std::exception& e) {
        log_error(std::string("composer script missing ") + e.what());
    }
    return scripts;
}

bool loads_as_image(const fs::path& file) {
    int width = 0, height = 0;
    return gdk_pixbuf_get_file_info(file.c_str(), &width, &height) != nullptr && width > 0 &&
           height > 0;
}

// A new file in Drops whose name is free; the name keeps the stem of the
// file it stands for.
std::optional<fs::path> write_drop(const std::string& stem, const std::string& bytes) {
    const auto folder = VKOComposerWKWebView::drops_folder();
    platform::ensure_private_directory(folder);
    for (int n = 0; n < 1000; ++n) {
        const fs::path target =
            folder / (stem + (n ? "_" + std::to_string(n) : std::string()) + ".png");
        try {
            platform::write_new_file(target, bytes);
            return target;
        } catch (const fs::filesystem_error& e) {
            if (e.code() != std::errc::file_exists) throw;
        }
    }
    return std::nullopt;
}

// Where GTK draws with cairo, each composited frame of the page would be
// copied back from GL (a software one, where cairo was chosen) into memory;
// a page drawn without compositing arrives in memory already. Under GTK's GL
// renderer the composited frame is drawn as it is.
bool compositing_pays() {
    const char* renderer = g_getenv("GSK_RENDERER");
    return !renderer || std::string_view(renderer) != "cairo";
}

// An editor's web view on its own host, not yet shown.
struct editor_web {
    std::string host = next_page_host();
    std::unique_ptr<platform::web::WebView> web = std::make_unique<platform::web::WebView>(
        platform::web::WebView::Options{.allow_remote_content = false,
                                        .remote_content_per_page = true,
                                        .user_scripts = editor_scripts(),
                                        .message_handlers = {"cmsg", "clog"},
                                        .gpu_compositing = compositing_pays()});
};

// The view kept for the next editor; never destroyed with the program's
// statics, which outlive GTK at exit.
struct started_views {
    bool keep = false;
    bool scheduled = false;
    std::optional<editor_web> view;
    // Its blank document has loaded: the process runs and nothing of that
    // document can still reach the editor that takes it.
    bool started = false;
};

started_views& started() {
    static auto* views = new started_views;
    return *views;
}

// A blank document on the view's own host starts the shared web process if
// nothing has yet; the editor's page later comes from that same host.
void prepare_started_view() {
    auto& views = started();
    if (!views.keep || views.view || views.scheduled) return;
    views.scheduled = true;
    // Low priority: a view's start must not delay what the user is doing.
    Glib::signal_idle().connect_once(
        [] {
            auto& views = started();
            views.scheduled = false;
            if (!views.keep || views.view) return;
            views.started = false;
            auto* web = views.view.emplace().web.get();
            web->on_load_finished([web](bool) {
                auto& views = started();
                if (views.view && views.view->web.get() == web) views.started = true;
            });
            web->load_html("<!DOCTYPE html><html><body></body></html>", views.view->host);
        },
        Glib::PRIORITY_LOW);
}

// The started view when there is one, else a new one.
editor_web take_editor_web() {
    auto& views = started();
    if (!views.view || !views.started) return {};
    editor_web taken = std::move(*views.view);
    views.view.reset();
    views.started = false;
    taken.web->on_load_finished(nullptr);
    prepare_started_view();
    return taken;
}

}  // namespace

// A paste or a drop under way. Keys typed before it may still wait in the
// engine for the page when what it brings is ready: its picture goes into
// the page once the page has taken those keys, and what the user does after
// it waits in the window's hold until the picture is in (or the paste came
// to nothing), so that each lands in its turn.
struct VKOComposerWKWebView::input_turn {
    std::weak_ptr<bool> alive;
    impl* view;
    // Keys passed on to the page before the paste.
    std::uint64_t keys_before;
    bool ended = false;

    input_turn(std::weak_ptr<bool> living, impl* of, std::uint64_t keys)
        : alive(std::move(living)), view(of), keys_before(keys) {}
    input_turn(const input_turn&) = delete;
    input_turn& operator=(const input_turn&) = delete;
    ~input_turn() { end(); }

    void end();
};

struct VKOComposerWKWebView::impl {
    VKOComposerWKWebView& owner;
    editor_web made = take_editor_web();
    std::string& host = made.host;
    platform::web::WebView& web = *made.web;
    Gtk::Widget* widget = nullptr;
    Glib::RefPtr<Gio::SimpleActionGroup> format_actions = Gio::SimpleActionGroup::create();
    Glib::RefPtr<Gio::SimpleActionGroup> text_actions = Gio::SimpleActionGroup::create();
    Glib::RefPtr<Gio::Menu> context_menu = Gio::Menu::create();
    Glib::RefPtr<Gio::SimpleActionGroup> menu_actions = Gio::SimpleActionGroup::create();
    Gtk::PopoverMenu* popover = nullptr;
    // What install() put on the widget, taken off again by ~impl.
    std::vector<Glib::RefPtr<Gtk::EventController>> controllers;
    bool focused = false;
    std::uint64_t keys_passed_on = 0;
    // Key presses the engine has had, one reference each, so that each is
    // known when it comes by again: the engine puts a press the page did not
    // take back on the display's queue for the toolkit's own bindings, and
    // that second pass runs the controllers again.
    std::deque<GdkEvent*> seen_keys;
    // The engine hands a press of the pointer to the page only once the page
    // has taken the pointer's earlier moves, but keys at once: on a slow
    // machine the keys typed right after a click would reach the page before
    // it and land where the caret was. They wait until the page has the
    // press, in their order.
    unsigned presses_pending = 0;
    // An event the window holds: a key, or a press or release of the
    // pointer, of any field of the window; or a command of the window, which
    // acts in its turn.
    struct held_event {
        GdkEvent* event = nullptr;
        // For the page: a key while it has the keyboard, a press over it.
        bool to_page = false;
        // A press on the page before it was ready, and its release: what
        // lay under the pointer then (nothing yet, or a body still going
        // in) is not what lies there once the held keys before it have
        // landed, so it gives the page the keyboard with the caret where
        // the page puts it, and no point decides where the keys go.
        bool blind = false;
        // A command, with no event.
        std::function<void()> command;
    };
    // While anything is held, every key and press of the window waits
    // behind it: keys typed before a click into another field reach the
    // field they were typed in, and the click's field gets the keys after
    // it. Put back on the display's queue in their order.
    std::vector<held_event> held;
    // The pointer's last move the window had while nothing was held.
    GdkEvent* last_motion = nullptr;
    // Held events put back on the display's queue and not dispatched yet.
    std::vector<held_event> put_back;
    // Keys (not modifiers) held or put back and not dispatched yet.
    std::uint64_t keys_held = 0;
    sigc::connection press_timeout;
    sigc::connection put_back_done;
    // The window whose events are held, and what holds them there.
    GtkWidget* hold_root = nullptr;
    GtkEventController* window_hold = nullptr;
    // The window's question being shown, and how many events put back
    // before it came went back to the hold.
    GtkWidget* question = nullptr;
    std::size_t requeued = 0;
    // The page's script has spoken since its load began: it reports presses.
    bool page_started = false;
    // Keys typed before the page can take them (the window shows while it
    // loads) wait for it, and so do presses of the pointer then, which the
    // engine would hand to the page only after keys typed later.
    bool page_initialized = false;
    // The page will never be ready: held input goes on without it.
    bool page_gone = false;
    // What waits for everything held to have been handed on.
    std::vector<std::function<void()>> after_held;
    // Pastes and drops under way (input_turn): what the user does after one
    // waits behind it until what it brings is in the body.
    unsigned turns = 0;
    std::function<void(bool)> load_finished;
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);

    explicit impl(VKOComposerWKWebView& view) : owner(view) {
        widget = Glib::wrap(web.widget());
        widget->set_hexpand(true);
        widget->set_vexpand(true);
        widget->set_focusable(true);
    }

    std::shared_ptr<VKOComposerWKWebViewProtocol> delegate() const {
        return owner.composer_wk_delegate.lock();
    }

    void set_format_enabled(bool enabled) {
        for (const auto& name : format_actions->list_actions())
            if (auto action = std::dynamic_pointer_cast<Gio::SimpleAction>(
                    format_actions->lookup_action(name)))
                action->set_enabled(enabled);
    }

    void add_format_action(const std::string& name, editor_command command) {
        auto action = format_actions->add_action(name, [this, command] {
            if (auto d = delegate()) d->format_command(command);
        });
        action->set_enabled(false);
    }

    void install() {
        // Focus: the toolbar and the Format actions follow the editor.
        auto focus = Gtk::EventControllerFocus::create();
        focus->signal_enter().connect([this] { focus_changed(true); });
        focus->signal_leave().connect([this] { focus_changed(false); });
        add_controller(focus);

        // Their keys (Control+B, Control+I, Control+plus, Control+minus) are
        // the page's: it runs them in turn with the letters typed before,
        // which the engine may still hold back when the toolkit hears the
        // key, and in place of the engine's own bindings of those keys.
        add_format_action("bold", editor_command::bold);
        add_format_action("italic", editor_command::italic);
        add_format_action("bigger", editor_command::increase_font_size);
        add_format_action("smaller", editor_command::decrease_font_size);
        widget->insert_action_group("format", format_actions);
        // The body's undo and redo, as a text widget's "text.undo" and
        // "text.redo", for the Edit menu's Undo and Redo to reach through
        // the focus. Their keys are the page's: it runs them in turn with
        // the keys before them.
        text_actions->add_action(
            "undo", [this] { web.execute_editing_command(WEBKIT_EDITING_COMMAND_UNDO); });
        text_actions->add_action(
            "redo", [this] { web.execute_editing_command(WEBKIT_EDITING_COMMAND_REDO); });
        widget->insert_action_group("text", text_actions);
        mark_text_editor(*widget);

        // A paste holding files takes the files; any other is the engine's.
        auto keys = Gtk::EventControllerKey::create();
        keys->set_propagation_phase(Gtk::PropagationPhase::CAPTURE);
        keys->signal_key_pressed().connect(
            [this, controller = keys->gobj()](guint key, guint, Gdk::ModifierType state) {
                const bool control =
                    (state & Gdk::ModifierType::CONTROL_MASK) == Gdk::ModifierType::CONTROL_MASK;
                const bool shift =
                    (state & Gdk::ModifierType::SHIFT_MASK) == Gdk::ModifierType::SHIFT_MASK;
                const bool paste = (control && (key == GDK_KEY_v || key == GDK_KEY_V)) ||
                                   (shift && key == GDK_KEY_Insert);
                auto* event =
                    gtk_event_controller_get_current_event(GTK_EVENT_CONTROLLER(controller));
                if (event && known(seen_keys, event)) return false;
                if (paste && owner.paste_files()) return true;
                // Only keys that can change the text are counted, here and
                // in the page: a modifier's presses are not one to one
                // between the toolkit and the page (the toolkit reports more
                // presses of Shift around capitals than the page gets), and a
                // count the page can never reach holds every send and close.
                if (!event || !gdk_key_event_is_modifier(event)) ++keys_passed_on;
                if (event) remember(event);
                return false;
            },
            false);
        add_controller(keys);

        auto* pointer = gtk_event_controller_legacy_new();
        gtk_event_controller_set_propagation_phase(pointer, GTK_PHASE_CAPTURE);
        g_signal_connect(pointer, "event", G_CALLBACK(on_pointer_event), this);
        add_controller(Glib::wrap(pointer));
        g_signal_connect(widget->gobj(), "notify::root", G_CALLBACK(on_root_changed), this);

        // Files and image bytes dropped on the editor; dragged text is refused.
        auto drop = Gtk::DropTarget::create(G_TYPE_INVALID, Gdk::DragAction::COPY);
        drop->set_gtypes({GDK_TYPE_FILE_LIST, GDK_TYPE_TEXTURE});
        drop->set_propagation_phase(Gtk::PropagationPhase::CAPTURE);
        drop->signal_drop().connect(
            [this](const Glib::ValueBase& value, double, double) {
                dropped(value.gobj(), start_turn());
                return true;
            },
            false);
        add_controller(drop);

        menu_actions->add_action("show-render", [this] { owner.wk_composer_show_render(); });
        widget->insert_action_group("editor", menu_actions);
        context_menu->append(platform::localized(k_show_render), "editor.show-render");
        g_signal_connect(web.view(), "context-menu", G_CALLBACK(on_context_menu), this);
    }

    static void on_root_changed(GObject*, GParamSpec*, gpointer data) {
        static_cast<impl*>(data)->attach_to_root();
    }

    static gboolean on_pointer_event(GtkEventControllerLegacy*, GdkEvent* event, gpointer data) {
        if (gdk_event_get_event_type(event) == GDK_BUTTON_PRESS)
            static_cast<impl*>(data)->pointer_pressed();
        return GDK_EVENT_PROPAGATE;
    }

    // Every key and press of the window comes here first.
    static gboolean on_window_event(GtkEventControllerLegacy*, GdkEvent* event, gpointer data) {
        auto* self = static_cast<impl*>(data);
        const auto type = gdk_event_get_event_type(event);
        if (type != GDK_KEY_PRESS && type != GDK_BUTTON_PRESS && type != GDK_BUTTON_RELEASE &&
            type != GDK_MOTION_NOTIFY)
            return GDK_EVENT_PROPAGATE;
        if (self->question) return self->while_asked(event);
        if (self->turns && self->requeue(event)) return GDK_EVENT_STOP;
        if (auto back = self->take_put_back(event)) {
            if (!back->blind) return GDK_EVENT_PROPAGATE;
            if (type == GDK_BUTTON_PRESS) self->take_keyboard();
            return GDK_EVENT_STOP;
        }
        if (type == GDK_KEY_PRESS && known(self->seen_keys, event)) return GDK_EVENT_PROPAGATE;
        if (type == GDK_MOTION_NOTIFY) return self->hold_motion(event);
        held_event hold{event, self->aimed_at_page(event)};
        if (type == GDK_BUTTON_RELEASE) {
            // A release goes where its press went.
            auto press = std::find_if(self->held.rbegin(), self->held.rend(), [](auto& h) {
                return h.event && gdk_event_get_event_type(h.event) == GDK_BUTTON_PRESS;
            });
            if (press != self->held.rend()) {
                hold.to_page = press->to_page;
                hold.blind = press->blind;
            }
        } else if (type == GDK_BUTTON_PRESS) {
            hold.blind = hold.to_page && !self->page_initialized;
        }
        if (!self->must_hold(hold)) return GDK_EVENT_PROPAGATE;
        // A press that starts the hold goes back after the move that led
        // to it, wherever the pointer went meanwhile.
        if (type == GDK_BUTTON_PRESS && self->held.empty() && self->last_motion)
            self->held.push_back({gdk_event_ref(self->last_motion)});
        gdk_event_ref(event);
        if (type == GDK_KEY_PRESS && !gdk_key_event_is_modifier(event)) ++self->keys_held;
        self->held.push_back(hold);
        return GDK_EVENT_STOP;
    }

    // A question of the window is shown: only it and the window's own
    // commands take keys and presses. Events put back for the page before it
    // came, and still on their way, go back to the hold in their order,
    // ahead of what was held after them.
    gboolean while_asked(GdkEvent* event) {
        if (requeue(event)) return GDK_EVENT_STOP;
        const auto type = gdk_event_get_event_type(event);
        if (type == GDK_MOTION_NOTIFY || aimed_at(event, question) || window_command(event))
            return GDK_EVENT_PROPAGATE;
        return GDK_EVENT_STOP;
    }

    // An event put back and still on its way goes back to the hold, ahead
    // of what was held after it.
    bool requeue(GdkEvent* event) {
        auto back = std::find_if(put_back.begin(), put_back.end(),
                                 [event](auto& h) { return h.event == event; });
        if (back == put_back.end()) return false;
        requeued = std::min(requeued, held.size());
        held.insert(held.begin() + std::ptrdiff_t(requeued++), *back);
        put_back.erase(back);
        return true;
    }

    // The toolkit sends a press to the widget under the pointer's last
    // move, not under the press: while presses wait, so do the moves
    // before them, the last of each stretch, and each press put back
    // follows its own.
    gboolean hold_motion(GdkEvent* event) {
        gdk_event_ref(event);
        if (held.empty() && put_back.empty()) {
            if (last_motion) gdk_event_unref(last_motion);
            last_motion = event;
            return GDK_EVENT_PROPAGATE;
        }
        if (!held.empty() && held.back().event &&
            gdk_event_get_event_type(held.back().event) == GDK_MOTION_NOTIFY)
            gdk_event_unref(std::exchange(held.back().event, event));
        else
            held.push_back({event});
        return GDK_EVENT_STOP;
    }

    // Behind anything held, every key and press of the window waits its
    // turn, one the window's shortcuts did not take too (its commands wait
    // theirs through in_turn): nothing the user did overtakes what came
    // before it.
    bool must_hold(const held_event& hold) const {
        if (!held.empty() || !put_back.empty() || turns) return true;
        if (!hold.to_page) return false;
        return !page_initialized ||
               (presses_pending && gdk_event_get_event_type(hold.event) == GDK_KEY_PRESS);
    }

    // A key of the window's own commands (close, send, quit).
    bool window_command(GdkEvent* event) const {
        if (gdk_event_get_event_type(event) != GDK_KEY_PRESS || !hold_root) return false;
        bool found = false;
        GListModel* controllers = gtk_widget_observe_controllers(hold_root);
        for (guint i = 0; i < g_list_model_get_n_items(controllers) && !found; ++i) {
            auto* item = static_cast<GObject*>(g_list_model_get_item(controllers, i));
            // Not the keys every window binds for its focus (space, Return,
            // Tab, the arrows): those are typing, and wait their turn.
            const char* name = GTK_IS_SHORTCUT_CONTROLLER(item)
                                   ? gtk_event_controller_get_name(GTK_EVENT_CONTROLLER(item))
                                   : nullptr;
            if (GTK_IS_SHORTCUT_CONTROLLER(item) &&
                !(name && std::string_view(name) == "gtk-widget-class-shortcuts")) {
                auto* shortcuts = G_LIST_MODEL(item);
                for (guint k = 0; k < g_list_model_get_n_items(shortcuts) && !found; ++k) {
                    auto* shortcut = static_cast<GtkShortcut*>(g_list_model_get_item(shortcuts, k));
                    found = gtk_shortcut_trigger_trigger(gtk_shortcut_get_trigger(shortcut), event,
                                                         false) == GDK_KEY_MATCH_EXACT;
                    g_object_unref(shortcut);
                }
            }
            g_object_unref(item);
        }
        g_object_unref(controllers);
        return found;
    }

    bool aimed_at_page(GdkEvent* event) const { return aimed_at(event, widget->gobj()); }

    // Whether the toolkit will send the event into `to`: a key goes to the
    // focus, a press to what lies under it.
    bool aimed_at(GdkEvent* event, GtkWidget* to) const {
        GtkWidget* target = nullptr;
        if (gdk_event_get_event_type(event) == GDK_KEY_PRESS) {
            target = hold_root ? gtk_root_get_focus(GTK_ROOT(hold_root)) : nullptr;
        } else if (hold_root &&
                   gdk_event_get_surface(event) == gtk_native_get_surface(GTK_NATIVE(hold_root))) {
            double x = 0, y = 0, dx = 0, dy = 0;
            gdk_event_get_position(event, &x, &y);
            gtk_native_get_surface_transform(GTK_NATIVE(hold_root), &dx, &dy);
            target = gtk_widget_pick(hold_root, x - dx, y - dy, GTK_PICK_DEFAULT);
        }
        return target && (target == to || gtk_widget_is_ancestor(target, to));
    }

    // The put-back event, taken off the list, when it is one.
    std::optional<held_event> take_put_back(GdkEvent* event) {
        auto it = std::find_if(put_back.begin(), put_back.end(),
                               [event](auto& h) { return h.event == event; });
        if (it == put_back.end()) return std::nullopt;
        auto back = *it;
        put_back.erase(it);
        release(back);
        return back;
    }

    void release(const held_event& hold) {
        if (gdk_event_get_event_type(hold.event) == GDK_KEY_PRESS &&
            !gdk_key_event_is_modifier(hold.event))
            --keys_held;
        gdk_event_unref(hold.event);
    }

    void take_keyboard() {
        widget->grab_focus();
        web.evaluate("vko_focus()", [](platform::web::ScriptResult) {});
    }

    void attach_to_root() {
        auto* root = GTK_WIDGET(gtk_widget_get_root(widget->gobj()));
        if (root == hold_root) return;
        detach_from_root();
        if (!root) return;
        window_hold = gtk_event_controller_legacy_new();
        gtk_event_controller_set_propagation_phase(window_hold, GTK_PHASE_CAPTURE);
        g_signal_connect(window_hold, "event", G_CALLBACK(on_window_event), this);
        g_object_ref(window_hold);
        gtk_widget_add_controller(root, window_hold);
        hold_root = root;
        g_object_add_weak_pointer(G_OBJECT(hold_root), reinterpret_cast<gpointer*>(&hold_root));
    }

    void detach_from_root() {
        if (hold_root) {
            g_object_remove_weak_pointer(G_OBJECT(hold_root),
                                         reinterpret_cast<gpointer*>(&hold_root));
            gtk_widget_remove_controller(hold_root, window_hold);
            hold_root = nullptr;
        }
        if (window_hold) {
            g_signal_handlers_disconnect_by_data(window_hold, this);
            g_object_unref(window_hold);
            window_hold = nullptr;
        }
    }

    static bool known(const auto& events, GdkEvent* event) {
        return std::find(events.begin(), events.end(), event) != events.end();
    }

    void remember(GdkEvent* event) {
        // Enough for the presses the engine still has on their way back.
        constexpr std::size_t k_remembered = 64;
        seen_keys.push_back(gdk_event_ref(event));
        if (seen_keys.size() > k_remembered) {
            gdk_event_unref(seen_keys.front());
            seen_keys.pop_front();
        }
    }

    void pointer_pressed() {
        if (!page_started) return;
        ++presses_pending;
        // The page reports every press it gets, one on its scroll bar too; a
        // press it never gets (its process gone, say) holds the keys no
        // longer than this. A slow machine takes seconds for a press.
        press_timeout.disconnect();
        press_timeout = Glib::signal_timeout().connect_seconds(
            [this] {
                presses_pending = 0;
                put_back_held();
                return false;
            },
            10);
    }

    // The page's document has had a press of the pointer.
    void pointer_taken() {
        if (presses_pending && --presses_pending == 0) press_timeout.disconnect();
        put_back_held();
    }

    bool holds_anything() const { return !held.empty() || !put_back.empty() || turns; }

    void put_back_held() {
        if (turns) return;
        if (held.empty() && put_back.empty()) return run_after_held();
        if (question || !(page_initialized || page_gone) || presses_pending || held.empty() ||
            !put_back.empty())
            return;
        // A command acts once what came before it has been dispatched, and
        // what follows it waits for it.
        if (held.front().command) {
            auto command = std::move(held.front().command);
            held.erase(held.begin());
            std::weak_ptr<bool> living = alive;
            command();
            if (!living.expired()) put_back_held();
            return;
        }
        auto* display = gtk_widget_get_display(widget->gobj());
        // A press of the pointer on the page goes last: what follows it
        // waits again until the page has it.
        auto end = std::find_if(held.begin(), held.end(), [](const held_event& h) {
            return h.command ||
                   (h.to_page && !h.blind && gdk_event_get_event_type(h.event) == GDK_BUTTON_PRESS);
        });
        if (end != held.end() && !end->command) ++end;
        put_back.assign(held.begin(), end);
        held.erase(held.begin(), end);
        requeued = 0;
        for (const auto& hold : put_back) gdk_display_put_event(display, hold.event);
        // The display's events are all dispatched before the main loop idles:
        // keys that came meanwhile were held behind these and follow them.
        // Ahead of the toolkit's redraws, though: a page that keeps the frame
        // clock busy (a long one drawn without compositing takes a frame and
        // more to draw) would otherwise hold back what waits behind these,
        // a save or a send among it, for as long as it draws.
        put_back_done = Glib::signal_idle().connect(
            [this] {
                for (const auto& hold : std::exchange(put_back, {})) release(hold);
                put_back_held();
                return false;
            },
            Glib::PRIORITY_HIGH_IDLE);
    }

    // A paste or a drop starts: its turn, which holds what comes after it.
    turn_ptr start_turn() {
        ++turns;
        auto turn = std::make_shared<input_turn>(alive, this, keys_passed_on);
        // A turn whose page never answers (its process hung) holds the
        // window no longer than this.
        std::weak_ptr<input_turn> weak = turn;
        Glib::signal_timeout().connect_seconds_once(
            [weak] {
                if (auto turn = weak.lock()) turn->end();
            },
            10);
        return turn;
    }

    void turn_ended() {
        if (turns && --turns == 0) put_back_held();
    }

    void run_after_held() {
        for (auto& then : std::exchange(after_held, {})) then();
    }

    void add_controller(const Glib::RefPtr<Gtk::EventController>& controller) {
        widget->add_controller(controller);
        controllers.push_back(controller);
    }

    void focus_changed(bool now) {
        if (focused == now) return;
        focused = now;
        set_format_enabled(now);
        if (auto d = delegate()) d->editor_focus_changed(now);
    }

    void dropped(const GValue* value, turn_ptr turn) {
        if (G_VALUE_HOLDS(value, GDK_TYPE_FILE_LIST)) {
            std::vector<fs::path> files;
            for (GSList* node =
                     gdk_file_list_get_files(static_cast<GdkFileList*>(g_value_get_boxed(value)));
                 node; node = node->next) {
                if (char* path = g_file_get_path(G_FILE(node->data))) {
                    files.emplace_back(path);
                    g_free(path);
                }
            }
            owner.receive_files(files, std::move(turn));
        } else if (G_VALUE_HOLDS(value, GDK_TYPE_TEXTURE)) {
            auto* texture = GDK_TEXTURE(g_value_get_object(value));
            GBytes* png = gdk_texture_save_to_png_bytes(texture);
            gsize size = 0;
            const auto* data = static_cast<const char*>(g_bytes_get_data(png, &size));
            owner.receive_image(std::string(data, size), std::move(turn));
            g_bytes_unref(png);
        }
    }

    static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, WebKitHitTestResult*,
                                    gpointer data) {
        auto* self = static_cast<impl*>(data);
        if (!self->popover) {
            self->popover = Gtk::make_managed<Gtk::PopoverMenu>(self->context_menu);
            self->popover->set_parent(*self->widget);
            self->popover->set_has_arrow(false);
        }
        self->popover->popup();
        // WebKit's own menu never shows.
        return TRUE;
    }

    ~impl() {
        *alive = false;
        turns = 0;
        // What waited for the held input goes on without it: a save waiting
        // for the words keeps what the body had.
        for (auto& then : after_held) Glib::signal_idle().connect_once(std::move(then));
        press_timeout.disconnect();
        put_back_done.disconnect();
        for (auto* events : {&held, &put_back})
            for (const auto& hold : *events)
                if (hold.event) gdk_event_unref(hold.event);
        if (last_motion) gdk_event_unref(last_motion);
        if (question)
            g_object_remove_weak_pointer(G_OBJECT(question),
                                         reinterpret_cast<gpointer*>(&question));
        detach_from_root();
        for (auto* event : seen_keys) gdk_event_unref(event);
        // The widget can outlive this object: its parent still holds it while
        // a pane is taken down, and it loses the focus then.
        for (const auto& controller : controllers) widget->remove_controller(controller);
        gtk_widget_insert_action_group(widget->gobj(), "format", nullptr);
        gtk_widget_insert_action_group(widget->gobj(), "editor", nullptr);
        gtk_widget_insert_action_group(widget->gobj(), "text", nullptr);
        g_signal_handlers_disconnect_by_data(web.view(), this);
        g_signal_handlers_disconnect_by_data(widget->gobj(), this);
        if (popover) popover->unparent();
    }
};

void VKOComposerWKWebView::input_turn::end() {
    if (std::exchange(ended, true)) return;
    auto living = alive.lock();
    if (living && *living) view->turn_ended();
}

VKOComposerWKWebView::VKOComposerWKWebView() : impl_(std::make_unique<impl>(*this)) {
    impl_->install();
    impl_->web.on_message([this](const std::string& name, const nlohmann::json& body) {
        impl_->page_started = true;
        if (name == "cmsg" && body.is_object() && body.contains("composer_pointer_down"))
            return impl_->pointer_taken();
        if (auto d = impl_->delegate()) d->script_message(name, body);
    });
    impl_->web.on_link([this](const std::string& uri) {
        if (auto d = impl_->delegate()) d->link_clicked(uri);
    });
    // Never the engine's own reload: the page file holds the body as it was
    // loaded, and its first read would then replace what was written since.
    impl_->web.on_process_ended([this] {
        if (auto d = impl_->delegate()) d->web_process_ended();
    });
    impl_->web.on_load_finished([this](bool ok) {
        if (auto d = impl_->delegate()) d->page_loaded(ok);
        if (impl_->load_finished) impl_->load_finished(ok);
    });
}

VKOComposerWKWebView::~VKOComposerWKWebView() = default;

Gtk::Widget* VKOComposerWKWebView::widget() {
    return impl_->widget;
}

const std::string& VKOComposerWKWebView::page_host() const {
    return impl_->host;
}

void VKOComposerWKWebView::load_page(const fs::path& page_file, bool remote_images) {
    const auto folder = page_file.parent_path();
    impl_->web.set_folder(impl_->host, folder);
    impl_->web.set_folder(k_assets_host, folder.parent_path() / "Assets");
    impl_->web.set_allow_remote_content(remote_images);
    impl_->keys_passed_on = 0;
    // Keys held for a press the old page never reported go on to the new
    // one, once it has its caret.
    impl_->page_started = false;
    impl_->page_initialized = false;
    impl_->page_gone = false;
    impl_->presses_pending = 0;
    impl_->web.load(impl_->host, page_file.filename().string());
}

void VKOComposerWKWebView::page_initialized() {
    impl_->page_initialized = true;
    impl_->put_back_held();
}

void VKOComposerWKWebView::page_failed() {
    impl_->page_gone = true;
    impl_->put_back_held();
}

void VKOComposerWKWebView::in_turn(std::function<void()> command) {
    if (!impl_->holds_anything()) return command();
    impl_->held.push_back({.command = std::move(command)});
}

void VKOComposerWKWebView::in_turn_of_page(std::function<void()> command) {
    if (impl_->page_initialized || impl_->page_gone) return in_turn(std::move(command));
    impl_->held.push_back({.command = std::move(command)});
}

void VKOComposerWKWebView::when_held_passed(std::function<void()> then) {
    if (!impl_->holds_anything()) return then();
    impl_->after_held.push_back(std::move(then));
}

bool VKOComposerWKWebView::holds_input() const {
    return !impl_->question && impl_->holds_anything();
}

void VKOComposerWKWebView::set_question(Gtk::Widget* question) {
    auto*& shown = impl_->question;
    if (shown) g_object_remove_weak_pointer(G_OBJECT(shown), reinterpret_cast<gpointer*>(&shown));
    shown = question ? question->gobj() : nullptr;
    if (shown) g_object_add_weak_pointer(G_OBJECT(shown), reinterpret_cast<gpointer*>(&shown));
    impl_->requeued = 0;
    impl_->put_back_held();
}

void VKOComposerWKWebView::on_load_finished(std::function<void(bool)> handler) {
    impl_->load_finished = std::move(handler);
}

void VKOComposerWKWebView::evaluate(const std::string& script,
                                    std::function<void(platform::script_answer)> done) {
    impl_->web.evaluate(script, [done = std::move(done)](platform::web::ScriptResult result) {
        platform::script_answer answer;
        if (!result.ok)
            answer.error = result.error;
        else if (!result.value.is_null() && !result.value.is_discarded())
            answer.value = result.value;
        if (done) done(std::move(answer));
    });
}

std::uint64_t VKOComposerWKWebView::keys_passed_on() const {
    return impl_->keys_passed_on + impl_->keys_held;
}

bool VKOComposerWKWebView::holds_keys() const {
    return impl_->keys_held > 0;
}

bool VKOComposerWKWebView::is_first_responder() const {
    return impl_->widget->has_focus();
}

void VKOComposerWKWebView::make_first_responder() {
    impl_->widget->grab_focus();
}

void VKOComposerWKWebView::receive_files(const std::vector<fs::path>& files) {
    receive_files(files, impl_->start_turn());
}

void VKOComposerWKWebView::receive_files(const std::vector<fs::path>& files, turn_ptr turn) {
    for (const auto& file : files) {
        std::weak_ptr<bool> alive = impl_->alive;
        Glib::signal_idle().connect_once([this, alive, file, turn] {
            if (!alive.expired()) handle_file(file, turn);
        });
    }
}

void VKOComposerWKWebView::receive_image(const std::string& png_bytes) {
    receive_image(png_bytes, impl_->start_turn());
}

void VKOComposerWKWebView::receive_image(const std::string& png_bytes, turn_ptr turn) {
    try {
        if (auto file = write_drop("image", png_bytes)) receive_files({*file}, std::move(turn));
    } catch (const std::exception& e) {
        log_error(std::string("receive_image ") + e.what());
        if (auto d = impl_->delegate()) d->present_error(VKOError("drop", 0, e.what()));
    }
}

void VKOComposerWKWebView::wk_handle_file_url(const fs::path& given) {
    handle_file(given, impl_->start_turn());
}

void VKOComposerWKWebView::handle_file(const fs::path& given, turn_ptr turn) {
    log_verbose("wk_handle_file_url " + given.string());
    const auto ext = lower_extension(given);
    const bool document = ext == "pdf" || ext == "psd";
    const auto file = handle_file_url_internal(given);
    auto delegate = impl_->delegate();
    if (!delegate) return;
    if (document || !loads_as_image(file)) {
        delegate->add_attachment(file);
        return;
    }
    auto copy = delegate->add_inline_image(file);
    if (!copy) return;
    // The page resolves the bare name against the composer folder. The
    // turn ends once the picture is in, or with the last of these closures
    // when the page could not take it.
    std::weak_ptr<VKOComposerWKWebViewProtocol> weak = delegate;
    delegate->when_keys_taken(turn->keys_before, [weak, copy = *copy, turn] {
        auto delegate = weak.lock();
        auto bridge = delegate ? delegate->editor_javascript() : nullptr;
        if (bridge) bridge->insert_inline_image(copy, [turn] { turn->end(); });
    });
}

fs::path VKOComposerWKWebView::handle_file_url_internal(const fs::path& file) {
    const auto ext = lower_extension(file);
    if (ext != "tiff" && ext != "tif") return file;
    GError* error = nullptr;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(file.c_str(), &error);
    if (!pixbuf) {
        log_error(std::string("handle_file_url_internal ") +
                  (error ? error->message : "cannot read"));
        if (error) g_error_free(error);
        return file;
    }
    gchar* buffer = nullptr;
    gsize size = 0;
    const bool encoded = gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!encoded) {
        if (error) g_error_free(error);
        return file;
    }
    const std::string bytes(buffer, size);
    g_free(buffer);
    try {
        if (auto png = write_drop(file.stem().string(), bytes)) return *png;
        log_error("handle_file_url_internal no free name for " + file.stem().string());
    } catch (const std::exception& e) {
        log_error(std::string("handle_file_url_internal ") + e.what());
    }
    return file;
}

bool VKOComposerWKWebView::paste_files() {
    auto clipboard = impl_->widget->get_clipboard();
    GdkContentFormats* offered = gdk_clipboard_get_formats(clipboard->gobj());
    if (!offered) return false;
    // What the offered formats can be read as: image bytes (a screenshot)
    // come as a type such as "image/png", readable as a texture.
    std::unique_ptr<GdkContentFormats, decltype(&gdk_content_formats_unref)> formats(
        gdk_content_formats_union_deserialize_gtypes(gdk_content_formats_ref(offered)),
        &gdk_content_formats_unref);
    GType wanted = G_TYPE_INVALID;
    if (gdk_content_formats_contain_gtype(formats.get(), GDK_TYPE_FILE_LIST)) {
        wanted = GDK_TYPE_FILE_LIST;
    } else if (gdk_content_formats_contain_gtype(formats.get(), GDK_TYPE_TEXTURE) &&
               !gdk_content_formats_contain_gtype(formats.get(), G_TYPE_STRING)) {
        // Text copied with a picture of itself stays the engine's paste.
        wanted = GDK_TYPE_TEXTURE;
    }
    if (wanted == G_TYPE_INVALID) return false;
    struct paste_job {
        VKOComposerWKWebView* view;
        std::weak_ptr<bool> alive;
        turn_ptr turn;
    };
    gdk_clipboard_read_value_async(
        clipboard->gobj(), wanted, G_PRIORITY_DEFAULT, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<paste_job> job(static_cast<paste_job*>(data));
            GError* error = nullptr;
            const GValue* value =
                gdk_clipboard_read_value_finish(GDK_CLIPBOARD(source), result, &error);
            if (error) {
                log_error(std::string("paste_files ") + error->message);
                const VKOError failed("paste", 0, error->message);
                g_error_free(error);
                if (job->alive.expired()) return;
                if (auto d = job->view->impl_->delegate()) d->present_error(failed);
                return;
            }
            if (job->alive.expired() || !value) return;
            job->view->impl_->dropped(value, std::move(job->turn));
        },
        new paste_job{this, impl_->alive, impl_->start_turn()});
    return true;
}

std::vector<std::string> VKOComposerWKWebView::context_menu_titles() const {
    std::vector<std::string> titles;
    for (int i = 0; i < impl_->context_menu->get_n_items(); ++i) {
        Glib::VariantBase label;
        label = impl_->context_menu->get_item_attribute(i, Gio::MenuModel::Attribute::LABEL,
                                                        Glib::VARIANT_TYPE_STRING);
        if (label)
            titles.push_back(
                Glib::VariantBase::cast_dynamic<Glib::Variant<Glib::ustring>>(label).get());
    }
    return titles;
}

void VKOComposerWKWebView::wk_composer_show_render() {
    evaluate("vko_html()", [](platform::script_answer answer) {
        if (answer.value && answer.value->is_string())
            log_verbose(answer.value->get<std::string>());
    });
}

fs::path VKOComposerWKWebView::drops_folder() {
    return VKOConfig::shared().drops_path();
}

void VKOComposerWKWebView::keep_one_started() {
    started().keep = true;
    prepare_started_view();
}

bool VKOComposerWKWebView::has_started_view() {
    return started().view && started().started;
}

void VKOComposerWKWebView::release_started() {
    auto& views = started();
    views.keep = false;
    views.started = false;
    views.view.reset();
}
