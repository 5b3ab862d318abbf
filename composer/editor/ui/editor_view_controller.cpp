#include "composer/editor/ui/editor_view_controller.h"

namespace {

// The menu of the toolbar that holds the widget, or none.
Gtk::Popover* toolbar_menu_holding(Gtk::Widget* widget, Gtk::Widget& toolbar) {
    for (auto* at = widget; at; at = at->get_parent())
        if (auto* menu = dynamic_cast<Gtk::Popover*>(at))
            return menu->is_ancestor(toolbar) ? menu : nullptr;
    return nullptr;
}

}  // namespace

VKOComposerEditorViewController::VKOComposerEditorViewController(VKOEditorServices services)
    : services_(std::move(services)) {}

VKOComposerEditorViewController::~VKOComposerEditorViewController() {
    focus_check_.disconnect();
    menu_closed_.disconnect();
}

std::shared_ptr<VKOComposerEditorWebViewController>
VKOComposerEditorViewController::web_view_controller() {
    if (!web_view_controller_) {
        web_view_controller_ = std::make_shared<VKOComposerEditorWebViewController>(services_);
        web_view_controller_->compose_editor_web_delegatex = weak_from_this();
    }
    return web_view_controller_;
}

std::shared_ptr<VKOComposerEditorToolbarViewController>
VKOComposerEditorViewController::toolbar_controller() {
    if (!toolbar_controller_) {
        toolbar_controller_ = std::make_shared<VKOComposerEditorToolbarViewController>();
        toolbar_controller_->composer_editor_toolbar_delegatex = weak_from_this();
    }
    return toolbar_controller_;
}

void VKOComposerEditorViewController::setup_interface() {
    auto toolbar = toolbar_controller();
    add_child_view_controller(toolbar);
    auto& bar = toolbar->view();
    bar.set_size_request(-1, 30);
    bar.set_vexpand(false);
    view().append(bar);
    // Present in the layout, never seen.
    auto* separator = Gtk::make_managed<Gtk::Separator>(Gtk::Orientation::HORIZONTAL);
    separator->set_size_request(-1, 1);
    separator->set_opacity(0);
    view().append(*separator);
    auto web = web_view_controller();
    add_child_view_controller(web);
    auto& page = web->view();
    page.set_vexpand(true);
    page.set_hexpand(true);
    view().append(page);
}

void VKOComposerEditorViewController::update_appearance() {
    // The page is made with the look of its first showing; only a later
    // switch needs telling.
    const bool first = !shown_dark_;
    if (!first && *shown_dark_ == dark_mode) return;
    shown_dark_ = dark_mode;
    if (!first) web_view_controller()->editor_javascript()->apply_appearance(dark_mode);
}

void VKOComposerEditorViewController::toolbar_did_command(editor_command command,
                                                          const nlohmann::json& arguments,
                                                          std::function<void()> completion) {
    if (command == editor_command::attach_file) {
        auto files = arguments.find("attach_file");
        if (files == arguments.end() || !files->is_array()) return;
        for (const auto& file : *files) {
            if (!file.is_string()) continue;
            if (auto delegate = composer_editor_delegatex.lock())
                delegate->add_attachment(file.get<std::string>());
        }
        return;
    }
    if (command == editor_command::insert_image) {
        auto file = arguments.find("insert_image");
        auto delegate = composer_editor_delegatex.lock();
        if (file == arguments.end() || !file->is_string() || !delegate) return;
        auto copy = delegate->add_inline_image(file->get<std::string>());
        if (!copy) return;
        web_view_controller()->editor_javascript()->insert_inline_image(*copy);
        return;
    }
    web_view_controller()->run_editor_command(command, arguments, [completion](auto, auto) {
        if (completion) completion();
    });
}

void VKOComposerEditorViewController::editor_selection_changed(const nlohmann::json& state) {
    toolbar_controller()->update_selection(state);
}

void VKOComposerEditorViewController::editor_focus_changed(bool focused) {
    focus_check_.disconnect();
    if (focused) {
        menu_closed_.disconnect();
        toolbar_controller()->set_enabled(true);
        return;
    }
    // The window names the new focus only once the body has heard that it
    // lost it.
    std::weak_ptr<VKOComposerEditorViewController> weak = weak_from_this();
    focus_check_ = Glib::signal_idle().connect([weak] {
        if (auto self = weak.lock()) self->check_focus_left();
        return false;
    });
}

void VKOComposerEditorViewController::check_focus_left() {
    auto toolbar = toolbar_controller();
    auto* root = dynamic_cast<Gtk::Window*>(toolbar->view().get_root());
    auto* menu = root ? toolbar_menu_holding(root->get_focus(), toolbar->view()) : nullptr;
    if (!menu) {
        toolbar->set_enabled(false);
        return;
    }
    // A font, size or colour menu takes the keyboard while it is open; its
    // choice is for the body the user came from, so the toolbar stays as the
    // body left it, and the body takes the keyboard back when the menu goes.
    menu_closed_.disconnect();
    std::weak_ptr<VKOComposerEditorViewController> weak = weak_from_this();
    menu_closed_ = menu->signal_closed().connect([weak] {
        if (auto self = weak.lock()) self->menu_closed();
    });
}

void VKOComposerEditorViewController::menu_closed() {
    menu_closed_.disconnect();
    std::weak_ptr<VKOComposerEditorViewController> weak = weak_from_this();
    focus_check_ = Glib::signal_idle().connect([weak] {
        auto self = weak.lock();
        if (!self) return false;
        auto web = self->web_view_controller();
        auto* page = web->composer_wk_web_view().widget();
        auto& toolbar = self->toolbar_controller()->view();
        auto* root = dynamic_cast<Gtk::Window*>(toolbar.get_root());
        auto* focus = root ? root->get_focus() : nullptr;
        // A choice has given the body the keyboard already; a menu closed
        // with Escape or a click beside it gives it back, unless that click
        // put the focus somewhere else.
        if (page && focus && (focus == page || focus->is_ancestor(*page))) return false;
        if (!focus || focus->is_ancestor(toolbar))
            web->take_keyboard();
        else
            self->toolbar_controller()->set_enabled(false);
        return false;
    });
}

std::optional<std::filesystem::path> VKOComposerEditorViewController::add_inline_image(
    const std::filesystem::path& file) {
    auto delegate = composer_editor_delegatex.lock();
    return delegate ? delegate->add_inline_image(file) : std::nullopt;
}

void VKOComposerEditorViewController::add_attachment(const std::filesystem::path& file) {
    if (auto delegate = composer_editor_delegatex.lock()) delegate->add_attachment(file);
}
