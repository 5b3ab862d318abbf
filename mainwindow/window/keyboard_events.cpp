#include "mainwindow/window/keyboard_events.h"

#include "actions/action_manager.h"
#include "google/account_manager.h"
#include "mainwindow/menus/app_menu.h"
#include "mainwindow/window/lookups.h"
#include "mainwindow/window/pane_protocols.h"
#include "platform/ui/layer_widget.h"

namespace {

constexpr const char* kTextEditorKey = "kova-text-editor";
constexpr const char* kEditTargetKey = "kova-edit-target";

bool in_menu(Gtk::Widget* widget) {
    return widget && widget->get_ancestor(GTK_TYPE_POPOVER);
}

// The widget the Edit menu acts on. While one of the window's menus is open
// the focus is on the menu's entry: the entry acts on the focus from before
// the menu opened, which takes the focus back (the menu would give it to
// another widget once it closes, and a page selects all only with it).
Gtk::Widget* edit_target(Gtk::Window& window) {
    Gtk::Widget* focus = window.get_focus();
    if (!in_menu(focus)) return focus;
    auto* before =
        static_cast<GWeakRef*>(g_object_get_data(G_OBJECT(window.gobj()), kEditTargetKey));
    auto* held = before ? static_cast<GtkWidget*>(g_weak_ref_get(before)) : nullptr;
    if (!held) return nullptr;
    // The window keeps the widget alive: the reference taken here need not last.
    Gtk::Widget* target = Glib::wrap(held);
    g_object_unref(held);
    target->grab_focus();
    return target;
}

}  // namespace

void follow_edit_target(Gtk::Window& window) {
    if (g_object_get_data(G_OBJECT(window.gobj()), kEditTargetKey)) return;
    auto* before = g_new0(GWeakRef, 1);
    g_weak_ref_init(before, nullptr);
    g_object_set_data_full(G_OBJECT(window.gobj()), kEditTargetKey, before, [](gpointer data) {
        g_weak_ref_clear(static_cast<GWeakRef*>(data));
        g_free(data);
    });
    window.property_focus_widget().signal_changed().connect([&window, before] {
        Gtk::Widget* focus = window.get_focus();
        if (!in_menu(focus)) g_weak_ref_set(before, focus ? focus->gobj() : nullptr);
    });
}

bool is_text_editor(Gtk::Widget* widget) {
    if (!widget) return false;
    if (dynamic_cast<Gtk::Editable*>(widget) || dynamic_cast<Gtk::TextView*>(widget)) return true;
    if (GTK_IS_EDITABLE(widget->gobj()) || GTK_IS_TEXT_VIEW(widget->gobj())) return true;
    for (Gtk::Widget* w = widget; w; w = w->get_parent())
        if (w->get_data(kTextEditorKey)) return true;
    return false;
}

void mark_text_editor(Gtk::Widget& widget) {
    widget.set_data(kTextEditorKey, GINT_TO_POINTER(1));
}

unsigned key_modifiers_from_gdk(Gdk::ModifierType state) {
    const auto bits = static_cast<unsigned>(state);
    return ((bits & GDK_SHIFT_MASK) ? key_modifier_shift : 0u) |
           ((bits & GDK_CONTROL_MASK) ? key_modifier_control : 0u) |
           ((bits & GDK_ALT_MASK) ? key_modifier_alt : 0u) |
           ((bits & (GDK_SUPER_MASK | GDK_HYPER_MASK | GDK_META_MASK)) ? key_modifier_super : 0u) |
           ((bits & GDK_LOCK_MASK) ? key_modifier_caps_lock : 0u);
}

void undo_in_window(Gtk::Window& window, bool redo, const window_undo& undo) {
    if (Gtk::Widget* focus = edit_target(window); is_text_editor(focus)) {
        focus->activate_action(redo ? "text.redo" : "text.undo");
        return;
    }
    if (undo) undo(redo);
}

void edit_in_window(Gtk::Window& window, const char* action, unsigned keyval) {
    Gtk::Widget* focus = edit_target(window);
    if (!focus || focus->activate_action(action)) return;
    for (Gtk::Widget* w = focus; w; w = w->get_parent()) {
        if (auto* layers = dynamic_cast<platform::layer_widget*>(w)) {
            layers->press_key(keyval, Gdk::ModifierType::CONTROL_MASK);
            return;
        }
    }
}

void install_undo_keys(Gtk::Window& window, window_undo undo) {
    auto keys = Gtk::EventControllerKey::create();
    keys->set_name("undo_keys");
    // Heard before the focused widget, so that a widget that does not take
    // the keys (the page, the list) cannot keep them from the window.
    keys->set_propagation_phase(Gtk::PropagationPhase::CAPTURE);
    keys->signal_key_pressed().connect(
        [&window, undo = std::move(undo)](guint keyval, guint, Gdk::ModifierType state) {
            const unsigned held =
                key_modifiers_from_gdk(state) &
                (key_modifier_shift | key_modifier_control | key_modifier_alt | key_modifier_super);
            if (keyval != GDK_KEY_z && keyval != GDK_KEY_Z) return false;
            if ((held & ~key_modifier_shift) != key_modifier_control) return false;
            if (is_text_editor(window.get_focus())) return false;
            if (undo) undo((held & key_modifier_shift) != 0);
            return true;
        },
        false);
    window.add_controller(keys);
}

VKOKeyBoardEvents::VKOKeyBoardEvents()
    : perform([](const key_command& command) {
          auto manager = VKOActionManager::shared();
          std::optional<std::vector<std::shared_ptr<VKOThread>>> threads;
          if (command.with_threads) threads = VKOAccountManager::shared()->my_selected_threads();
          if (command.unread_flag) {
              manager->perform_thread_action(*command.unread_flag, threads);
              return;
          }
          VKOActionManager::arguments args;
          args.threads = threads;
          manager->perform_action(command.type, std::move(args));
      }),
      selected_threads([] { return VKOAccountManager::shared()->my_selected_threads(); }),
      menu_key([](const std::string& key) { return VKOAppMenu::shared().activate_key(key, 0); }) {}

void VKOKeyBoardEvents::start(Gtk::Window& window) {
    if (key_monitor_) return;
    key_monitor_ = Gtk::EventControllerKey::create();
    key_monitor_->set_propagation_phase(Gtk::PropagationPhase::CAPTURE);
    key_monitor_->signal_key_pressed().connect(
        [this, &window](guint keyval, guint, Gdk::ModifierType state) {
            return handle_key_down(window, keyval, state);
        },
        false);
    window.add_controller(key_monitor_);
}

bool VKOKeyBoardEvents::handle_key_down(Gtk::Window& window, unsigned keyval,
                                        Gdk::ModifierType state) {
    key_press press;
    press.keyval = keyval;
    press.modifiers = key_modifiers_from_gdk(state);
    press.editing_text = is_text_editor(window.get_focus());
    press.main_window =
        VKOLookups::first_responder_of_class<VKOMainViewControllerProtocol>() != nullptr;
    const auto selected =
        selected_threads ? selected_threads() : std::vector<std::shared_ptr<VKOThread>>{};
    if (auto command = command_for_key(press, selected)) {
        // A key for the selection with nothing selected has nothing to act
        // on; it is still the window's key, so the list does not take it.
        if (!command->with_threads || !selected.empty()) perform(*command);
        return true;
    }
    // The same rules as the table's: no modifier, no text being edited, the
    // main window's own keys.
    constexpr unsigned held =
        key_modifier_shift | key_modifier_control | key_modifier_alt | key_modifier_super;
    if ((press.modifiers & held) || press.editing_text || !press.main_window || !menu_key)
        return false;
    const char* name = gdk_keyval_name(gdk_keyval_to_lower(keyval));
    return name && menu_key(name);
}
