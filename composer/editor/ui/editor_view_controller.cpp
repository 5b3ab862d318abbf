#include "composer/editor/ui/editor_view_controller.h"

VKOComposerEditorViewController::VKOComposerEditorViewController(VKOEditorServices services)
    : services_(std::move(services)) {}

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
    toolbar_controller()->set_enabled(focused);
}

std::optional<std::filesystem::path> VKOComposerEditorViewController::add_inline_image(
    const std::filesystem::path& file) {
    auto delegate = composer_editor_delegatex.lock();
    return delegate ? delegate->add_inline_image(file) : std::nullopt;
}

void VKOComposerEditorViewController::add_attachment(const std::filesystem::path& file) {
    if (auto delegate = composer_editor_delegatex.lock()) delegate->add_attachment(file);
}
