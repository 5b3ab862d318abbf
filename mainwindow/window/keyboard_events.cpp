#include "mainwindow/window/keyboard_events.h"

#include "actions/action_manager.h"
#include "google/account_manager.h"
#include "mainwindow/window/lookups.h"
#include "mainwindow/window/pane_protocols.h"

namespace {

constexpr const char* kTextEditorKey = "kova-text-editor";

}  // namespace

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
      selected_threads([] { return VKOAccountManager::shared()->my_selected_threads(); }) {}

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
    auto command = command_for_key(
        press, selected_threads ? selected_threads() : std::vector<std::shared_ptr<VKOThread>>{});
    if (!command) return false;
    perform(*command);
    return true;
}
