// The main window's header bar: new message, reply, archive and trash at the
// left after a fixed spacer, outside the production environment three link
// buttons (feedback, chat, translation), and the search field at the right.
// In dark mode the item images are drawn white; refresh_items rebuilds them.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Core/config/environment.h"
#include "mainwindow/search/search_field_view_controller.h"
#include "mainwindow/window/pane_protocols.h"
#include "store/model/enums.h"

class VKOMainToolBar {
  public:
    explicit VKOMainToolBar(std::optional<VKOEnvironment> environment);

    Gtk::HeaderBar& view() { return header_; }
    std::shared_ptr<VKOSearchFieldViewController> search_field_controller() { return search_; }

    // The item identifiers, left to right ("flexible" stands for the space).
    std::vector<std::string> default_item_identifiers() const;
    static std::vector<std::string> allowed_item_identifiers();

    // Makes the items again, white images in dark mode.
    void refresh_items(bool dark);
    // The command of an image item; false for other identifiers.
    bool handle_action(const std::string& identifier);
    // The toolbar's own widgets by identifier (tests).
    Gtk::Widget* item(const std::string& identifier);

    // Commands go here; the shared action manager with the selection unless set.
    std::function<void(vko_action_type, bool with_threads)> perform;

  private:
    Gtk::Widget* make_item(const std::string& identifier, bool dark);

    std::optional<VKOEnvironment> environment_;
    Gtk::HeaderBar header_;
    Gtk::Box title_;
    Gtk::ScrolledWindow items_scroller_;
    Gtk::Box items_{Gtk::Orientation::HORIZONTAL, 4};
    std::shared_ptr<VKOSearchFieldViewController> search_ = VKOSearchFieldViewController::make();
    std::vector<std::pair<std::string, Gtk::Widget*>> made_;
};
