// The insert-link sheet: a window-modal dialog with the address field, OK
// (Return) and Cancel (Escape). OK closes the sheet and hands the text, as
// typed, to the toolbar 400 ms later; Cancel hands nothing.
#pragma once

#include <gtkmm.h>

#include <memory>
#include <optional>
#include <string>

#include "composer/editor/ui/editor_toolbar_view_controller.h"

class VKOComposerEditorToolbarLinkViewController
    : public std::enable_shared_from_this<VKOComposerEditorToolbarLinkViewController> {
  public:
    VKOComposerEditorToolbarLinkViewController();
    ~VKOComposerEditorToolbarLinkViewController();

    std::weak_ptr<VKOComposerEditorToolbarLinkViewControllerProtocol>
        composer_toolbar_link_delegatex;
    std::optional<std::string> anchor_href;

    static constexpr auto confirm_delay = std::chrono::milliseconds(400);

    // Shows the sheet over the window (free-standing without one); the sheet
    // keeps itself alive while shown.
    void present_over(Gtk::Window* parent);
    void confirm_link();
    void close_sheet();

    Gtk::Window& window() { return window_; }
    Gtk::Entry& link_field() { return link_field_; }

  private:
    void setup_interface();

    Gtk::Window window_;
    Gtk::Entry link_field_;
    Gtk::Button ok_, cancel_;
    std::shared_ptr<VKOComposerEditorToolbarLinkViewController> self_;
};
