#include "mainwindow/window/main_view_controller.h"

#include "mainwindow/interface/interface.h"
#include "platform/foundation/localization.h"
#include "platform/ui/menu_bridge.h"

VKOMessageListPlaceholder::VKOMessageListPlaceholder() {
    box_.set_name("list_pane");
    box_.set_focusable(true);
    auto motion = Gtk::EventControllerMotion::create();
    motion->signal_motion().connect([this](double x, double y) {
        pointer_ = platform::point{x, y};
    });
    motion->signal_leave().connect([this] { pointer_.reset(); });
    box_.add_controller(motion);
}

bool VKOMessageListPlaceholder::popup_menu(const platform::menu& menu) {
    if (!box_.get_root()) return false;
    const platform::point at = pointer_.value_or(platform::point{box_.get_width() / 2.0, 0.0});
    platform::show_popover_menu(box_, menu, at, nullptr);
    return true;
}

std::shared_ptr<VKOMainViewController> VKOMainViewController::make() {
    auto controller = std::make_shared<VKOMainViewController>();
    controller->setup_interface();
    return controller;
}

VKOMainViewController::~VKOMainViewController() {
    VKOLookups::unmap_controller(split_.gobj());
}

void VKOMainViewController::setup_interface() {
    folders_.set_name("sidebar_pane");
    folder_widget_.set_vexpand(true);
    folder_widget_.set_hexpand(true);
    folders_.append(folder_widget_);
    folder_view_controller = std::make_shared<VKOFolderViewController>();
    folder_view_controller->load_view(folder_widget_.host());
    folder_widget_.set_receiver(folder_view_controller);
    message_view_controller = std::make_shared<VKOMessageListPlaceholder>();
    detail_view_controller = VKODetailFullWebViewController::make();
    split_.set_pane(0, folders_);
    split_.set_pane(1, message_view_controller->view());
    split_.set_pane(2, detail_view_controller->view());
    split_.set_vexpand(true);
    split_.set_hexpand(true);
    VKOLookups::map_controller(split_.gobj(), weak_from_this());
    auto& interface = VKOInterface::shared();
    interface.message_delegate = message_view_controller;
    interface.body_delegate = detail_view_controller;
}

void VKOMainViewController::post_load_interface(
    std::shared_ptr<VKOSearchInterfaceControllerProtocol> search) {
    if (search) VKOInterface::shared().search_interface_delegate = std::move(search);
    detail_view_controller->post_load_interface();
    folder_view_controller->post_load_interface();
    if (message_view_controller && split_.get_root()) message_view_controller->view().grab_focus();
}
