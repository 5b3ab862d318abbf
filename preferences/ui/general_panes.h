// The panes built from rows only: General and Advanced; the empty Aliases
// pane (made by the "alias" identifier, which no page lists); and the adapter
// through which a pane's errors and questions go over the preference window.
//
// Main thread.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Core/error/errors.h"
#include "mainwindow/presenters/gtk_presenter_backend.h"
#include "preferences/ui/pref_row_views.h"
#include "toolkit/controllers/view_controller.h"

// A pane as something the presenter shows errors over: its window.
class VKOPrefPanePresentable : public VKOGtkPresentable {
  public:
    explicit VKOPrefPanePresentable(std::shared_ptr<VKOViewController> pane)
        : pane_(std::move(pane)) {}
    Gtk::Widget& view() override { return pane_->view(); }

  private:
    std::shared_ptr<VKOViewController> pane_;
};

// The error as an alert over the pane's window, from any thread.
void present_pane_error(const std::shared_ptr<VKOViewController>& pane, const VKOError& error);
// Asks a yes-or-no question over the pane's window; "Cancel" is the default.
void confirm_on_pane(VKOViewController& pane, const std::string& message,
                     const std::string& informative, const std::string& action,
                     std::function<void()> confirmed);

class VKOPrefGeneralViewController
    : public VKOViewController,
      public std::enable_shared_from_this<VKOPrefGeneralViewController> {
  public:
    void setup_interface() override;

    std::vector<Gtk::Widget*> rows;
};

class VKOPrefAdvancedViewController
    : public VKOViewController,
      public std::enable_shared_from_this<VKOPrefAdvancedViewController> {
  public:
    void setup_interface() override;
    void reset_icons();
    // With an error: "reset_icons " in the log and an alert over the window.
    void reset_done(const std::optional<VKOError>& error);

    Gtk::Button reset_button;
    std::vector<Gtk::Widget*> rows;
};

class VKOPrefAliasViewController : public VKOViewController {};
