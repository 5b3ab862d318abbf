// The content of the main window: the three panes in the split view, wired to
// the interface dispatcher.
#pragma once

#include <gtkmm.h>

#include <memory>
#include <optional>

#include "mainwindow/detail/detail_full_web_view_controller.h"
#include "mainwindow/sidebar/folder_view_controller.h"
#include "mainwindow/thread_list/message_view_controller.h"
#include "mainwindow/window/pane_protocols.h"
#include "mainwindow/window/split_view.h"
#include "platform/layer/geometry.h"
#include "platform/ui/layer_widget.h"

class VKOMainViewController final : public VKOMainViewControllerProtocol,
                                    public std::enable_shared_from_this<VKOMainViewController> {
  public:
    // Made and set up; the view exists from here on.
    static std::shared_ptr<VKOMainViewController> make();
    VKOMainViewController() = default;
    ~VKOMainViewController() override;

    Gtk::Widget& view() { return split_; }
    VKOSplitView& split_view() { return split_; }
    Gtk::Widget& folder_view() { return folders_; }
    Gtk::Widget& message_view() { return message_widget_; }
    std::shared_ptr<VKOMessageViewController> message_view_controller;
    std::shared_ptr<VKODetailFullWebViewController> detail_view_controller;
    std::shared_ptr<VKOFolderViewController> folder_view_controller;

    // Once the start-up chain reached the interface: the search field to the
    // dispatcher, the sidebar fills, then the list takes the focus so single
    // keys work at once.
    void post_load_interface(std::shared_ptr<VKOSearchInterfaceControllerProtocol> search);

  private:
    void setup_interface();

    VKOSplitView split_;
    Gtk::Box folders_{Gtk::Orientation::VERTICAL};
    platform::layer_widget folder_widget_;
    platform::layer_widget message_widget_;
};
