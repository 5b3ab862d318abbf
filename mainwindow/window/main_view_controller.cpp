/*
 * Builds the main window's panes in two stages. make() creates the controller and runs
 * setup_interface, which fills the split view, maps the controller for look-ups and registers the
 * list and detail controllers with the interface dispatcher. post_load_interface comes later and
 * relies on the controllers that setup created.
 */
#include "mainwindow/window/main_view_controller.h"

#include "mainwindow/interface/interface.h"
#include "mainwindow/search/search_field_view_controller.h"
#include "people/icon_manager.h"
#include "platform/foundation/localization.h"
#include "platform/ui/menu_bridge.h"

std::shared_ptr<VKOMainViewController> VKOMainViewController::make() {
    auto controller = std::make_shared<VKOMainViewController>();
    // Setup cannot move into the constructor: weak_from_this is empty until a shared_ptr owns the
    // object, so the look-up map would store a controller nobody can reach.
    controller->setup_interface();
    return controller;
}

VKOMainViewController::~VKOMainViewController() {
    // The destructor body runs before the members are destroyed, so split_ still has the pointer
    // it was mapped under.
    VKOLookups::unmap_controller(split_.gobj());
}

void VKOMainViewController::setup_interface() {
    folders_.set_name("sidebar_pane");
    folder_widget_.set_vexpand(true);
    folder_widget_.set_hexpand(true);
    platform::set_accessible_label(folder_widget_, platform::localized("Folders"));
    folders_.append(folder_widget_);
    folder_view_controller = std::make_shared<VKOFolderViewController>();
    folder_view_controller->load_view(folder_widget_.host());
    folder_widget_.set_receiver(folder_view_controller);
    message_widget_.set_name("list_pane");
    message_widget_.set_focusable(true);
    platform::set_accessible_label(message_widget_, platform::localized("Conversations"));
    // The window opens with the focus in the thread list. Left to GTK it
    // would go to the first toolbar button, Compose, where a Return meant
    // for the welcome window (or any other stray key) opened a composer
    // before the window's keys had started.
    message_widget_.signal_map().connect([this] {
        // An existing focus is left alone, so showing the list again does not pull the keyboard
        // from another widget.
        if (auto* root = message_widget_.get_root(); root && !root->get_focus())
            message_widget_.grab_focus();
    });
    message_widget_.set_vexpand(true);
    message_widget_.set_hexpand(true);
    message_view_controller = std::make_shared<VKOMessageViewController>();
    message_view_controller->load_view(message_widget_.host());
    message_widget_.set_receiver(message_view_controller);
    VKODetailServices detail;
    // Held weakly so that this callback does not keep the list alive; once the list is gone the
    // answer is false.
    detail.inbox_kova = [list = std::weak_ptr(message_view_controller)] {
        auto shown = list.lock();
        return shown && shown->inbox_kova;
    };
    detail.icon_for_row = detail_icon_source(VKOIconManager::shared());
    detail_view_controller = VKODetailFullWebViewController::make(std::move(detail));
    split_.set_pane(0, folders_);
    split_.set_pane(1, message_widget_);
    split_.set_pane(2, detail_view_controller->view());
    split_.set_vexpand(true);
    split_.set_hexpand(true);
    // The split view is an ancestor of all three panes, so a focus chain starting in any of them
    // reaches this controller. The single-key shortcuts use that look-up to tell whether the main
    // window has the keys.
    VKOLookups::map_controller(split_.gobj(), weak_from_this());
    auto& interface = VKOInterface::shared();
    interface.message_delegate = message_view_controller;
    interface.body_delegate = detail_view_controller;
}

void VKOMainViewController::post_load_interface(
    std::shared_ptr<VKOSearchInterfaceControllerProtocol> search) {
    // This comes before the move below, which leaves `search` empty. A controller of another kind
    // still becomes the dispatcher's delegate, but the list is not added to it.
    if (auto field = std::dynamic_pointer_cast<VKOSearchFieldViewController>(search))
        field->search_field_multi_delegatex.add(
            std::static_pointer_cast<VKOSearchFieldViewControllerProtocol>(
                message_view_controller));
    if (search) VKOInterface::shared().search_interface_delegate = std::move(search);
    detail_view_controller->post_load_interface();
    folder_view_controller->post_load_interface();
    message_view_controller->post_load_interface();
    // Unlike the map handler, this takes the focus even when another widget has it. Outside a
    // window there is no focus to take, and the map handler covers that case later.
    if (split_.get_root()) message_widget_.grab_focus();
}
