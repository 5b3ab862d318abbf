/*
 * Puts controllers, alerts and errors on screen as GTK windows. A controller is shown only if it
 * is a VKOGtkPresentable; its view becomes the child of a new Gtk::Window. Sheets stay in sheets_
 * until dismiss_other takes them out, while present_window hands its window to the caller inside a
 * gtk_presented_window. That wrapper reports a close by the user through a callback.
 */
#include "mainwindow/presenters/gtk_presenter_backend.h"

#include "Core/config/config.h"
#include "platform/foundation/localization.h"
#include "platform/ui/alert.h"

namespace {

constexpr int kMinimumWidth = 800;
constexpr int kMinimumHeight = 600;

class gtk_presented_window final : public VKOPresentedWindow {
  public:
    gtk_presented_window(std::unique_ptr<Gtk::Window> window, std::function<void()> closed)
        : window_(std::move(window)), closed_(std::move(closed)) {
        // The handler sits before GTK's default one, and its false result lets the normal close go
        // on. The callback waits for an idle turn because it may destroy this object and its
        // window, which must not happen while the window is still emitting the signal. It is
        // copied into the idle call, so it does not depend on this object living that long.
        connection_ = window_->signal_close_request().connect(
            [this] {
                // The user closed it: tell the presenter, which lets this go.
                Glib::signal_idle().connect_once([closed = closed_] {
                    if (closed) closed();
                });
                return false;
            },
            false);
    }
    ~gtk_presented_window() override {
        connection_.disconnect();
        if (window_) window_->hide();
    }
    void close() override {
        // With the handler gone, closing from the program does not queue closed_;
        // dismiss_controller has by then removed its own entry.
        connection_.disconnect();
        window_->hide();
    }

  private:
    std::unique_ptr<Gtk::Window> window_;
    std::function<void()> closed_;
    sigc::connection connection_;
};

}  // namespace

Gtk::Window* VKOGtkPresenterBackend::window_of(
    const std::shared_ptr<VKOPresentable>& controller) const {
    auto gtk = std::dynamic_pointer_cast<VKOGtkPresentable>(controller);
    if (!gtk) return nullptr;
    // Null while the view is in no window; callers then fall back to the main window.
    return dynamic_cast<Gtk::Window*>(gtk->view().get_root());
}

void VKOGtkPresenterBackend::show_alert(const std::string& title, const std::string& text) {
    platform::ui::show_alert(main_window_, {title, text, {platform::localized("OK")}}, [](int) {});
}

void VKOGtkPresenterBackend::present_sheet(const std::shared_ptr<VKOPresentable>& controller,
                                           const std::shared_ptr<VKOPresentable>& parent) {
    auto gtk = std::dynamic_pointer_cast<VKOGtkPresentable>(controller);
    if (!gtk) return;
    auto sheet = std::make_unique<Gtk::Window>();
    sheet->set_title(gtk->title());
    sheet->set_transient_for(*(window_of(parent) ? window_of(parent) : main_window_));
    sheet->set_modal(true);
    sheet->set_child(gtk->view());
    sheet->present();
    sheets_[controller.get()] = std::move(sheet);
}

std::unique_ptr<VKOPresentedWindow> VKOGtkPresenterBackend::present_window(
    const std::shared_ptr<VKOPresentable>& controller, int width, int height, bool modal,
    std::function<void()> closed) {
    auto gtk = std::dynamic_pointer_cast<VKOGtkPresentable>(controller);
    if (!gtk) return nullptr;
    auto window = std::make_unique<Gtk::Window>();
    window->set_title(gtk->title().empty() ? app_name() : gtk->title());
    window->set_default_size(width, height);
    if (controller->is_window_generator()) {
        window->set_resizable(false);
    } else {
        // The request is a floor under the default size: a controller asking for 640 × 480 still
        // gets 800 × 600. A window generator keeps its own size and cannot be resized.
        window->set_size_request(kMinimumWidth, kMinimumHeight);
    }
    if (modal && main_window_) {
        window->set_transient_for(*main_window_);
        window->set_modal(true);
    }
    window->set_child(gtk->view());
    window->present();
    return std::make_unique<gtk_presented_window>(std::move(window), std::move(closed));
}

void VKOGtkPresenterBackend::dismiss_other(const std::shared_ptr<VKOPresentable>& controller) {
    auto it = sheets_.find(controller.get());
    if (it == sheets_.end()) return;
    it->second->hide();
    sheets_.erase(it);
}

void VKOGtkPresenterBackend::present_error(const std::string& title, const std::string& text,
                                           const std::shared_ptr<VKOPresentable>& controller) {
    Gtk::Window* parent = window_of(controller);
    platform::ui::show_alert(parent ? parent : main_window_,
                             {title, text, {platform::localized("OK")}}, [](int) {});
}
