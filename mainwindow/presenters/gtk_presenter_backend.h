// The presenter's windows on GTK: alerts through the shell's alert helper,
// sheets as window-modal dialogs, windows of their own (modal ones transient
// and modal over the main window, never a nested main loop).
#pragma once

#include <gtkmm.h>

#include <map>
#include <memory>

#include "mainwindow/presenters/presenter_utility.h"

// A presentable controller with a GTK view.
class VKOGtkPresentable : public VKOPresentable {
  public:
    virtual Gtk::Widget& view() = 0;
    virtual std::string title() const { return {}; }
};

class VKOGtkPresenterBackend final : public VKOPresenterBackend {
  public:
    explicit VKOGtkPresenterBackend(Gtk::Window* main_window) : main_window_(main_window) {}

    void show_alert(const std::string& title, const std::string& text) override;
    void present_sheet(const std::shared_ptr<VKOPresentable>& controller,
                       const std::shared_ptr<VKOPresentable>& parent) override;
    std::unique_ptr<VKOPresentedWindow> present_window(
        const std::shared_ptr<VKOPresentable>& controller, int width, int height, bool modal,
        std::function<void()> closed) override;
    void dismiss_other(const std::shared_ptr<VKOPresentable>& controller) override;
    void present_error(const std::string& title, const std::string& text,
                       const std::shared_ptr<VKOPresentable>& controller) override;

  private:
    Gtk::Window* window_of(const std::shared_ptr<VKOPresentable>& controller) const;

    Gtk::Window* main_window_;
    std::map<const VKOPresentable*, std::unique_ptr<Gtk::Window>> sheets_;
};
