/*
 * Shows the first-run screen for adding an account and a waiting window for a sign-in made in the
 * browser, both kept alive by one factory. A screen is created with its delegate, presented after
 * a delay, builds its widgets when its view is first asked for, and answers the delegate once,
 * whether by GO or by closing the window. The waiting window runs its cancel callback on closing
 * unless it was dismissed first. Both go through keep_until_hidden, which holds a strong reference
 * to the owner until the window has hidden; callbacks that outlive a call hold weak references.
 */
#include "app/shell/welcome_screen.h"

#include <chrono>

#include "Core/config/config.h"
#include "Core/logging/log.h"
#include "Core/settings/service_settings.h"
#include "Core/utilities/color_manager.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/localization.h"
#include "platform/layer/image.h"
#include "platform/system/workspace.h"
#include "platform/ui/layer_widget.h"

namespace {

using platform::localized;

constexpr int kSize = VKOAddAccountViewController::preferred_content_size;
constexpr auto kPresentDelay = std::chrono::seconds(1);

// The licence pages are settings without a built-in address; a link whose
// address is not set (or not acceptable) does nothing.
void open_setting_page(const char* setting) {
    auto address = service_url_setting(setting);
    if (!address) return;
    // Having no workspace is logged like a failed open; the log names the setting, not its
    // address.
    auto workspace = platform::workspace::current();
    if (!workspace || !workspace->open_uri(*address, true))
        log_error(std::string(setting) + " cannot be opened");
}

// The name must match exactly, letter case included.
bool font_family_installed(Gtk::Widget& widget, const Glib::ustring& family) {
    for (const auto& f : widget.get_pango_context()->list_families())
        if (f->get_name() == family) return true;
    return false;
}

void style_link(Gtk::Button& link, const std::string& title) {
    auto label = Gtk::make_managed<Gtk::Label>(title);
    label->set_xalign(0);
    Pango::AttrList attributes;
    // An absolute size is in device units, not points, so the link text does not follow the font
    // resolution. Pango counts in 1/PANGO_SCALE of a unit.
    auto size = Pango::Attribute::create_attr_size_absolute(10 * PANGO_SCALE);
    attributes.insert(size);
    label->set_attributes(attributes);
    link.set_child(*label);
    // A button with a label of its own as its child is read by its type.
    platform::set_accessible_label(link, title);
    link.set_has_frame(false);
    link.set_opacity(0.5);
    link.set_size_request(100, 20);
}

// "Continue in your browser", with Cancel; closing it is Cancel too.
class sign_in_wait_window final : public Gtk::Window {
  public:
    explicit sign_in_wait_window(std::function<void()> cancel) : cancel_(std::move(cancel)) {
        set_title(app_name());
        set_resizable(false);
        set_default_size(420, -1);
        box_.set_margin(24);
        box_.set_spacing(18);
        text_.set_text(
            localized("Sign in to your Google account in your web browser. Kova Mail "
                      "continues when the browser hands the sign-in back."));
        text_.set_wrap(true);
        text_.set_max_width_chars(44);
        text_.set_xalign(0);
        spinner_.start();
        cancel_button_.set_label(localized("Cancel"));
        cancel_button_.set_halign(Gtk::Align::END);
        // Cancel only closes the window, so button and title bar share the one path through the
        // close request below.
        cancel_button_.signal_clicked().connect([this] { close(); });
        row_.set_spacing(12);
        row_.append(spinner_);
        row_.append(text_);
        box_.append(row_);
        box_.append(cancel_button_);
        set_child(box_);
        signal_close_request().connect(
            [this] {
                // The callback is taken out before it is called, so it runs at most once even if
                // it closes this window again. Returning false lets the default handler go on and
                // hide the window.
                if (auto cancel = std::exchange(cancel_, nullptr)) cancel();
                return false;
            },
            false);
    }

    // Closes without cancelling: the sign-in has ended by itself.
    void dismiss() {
        // Must come before close(), whose close request would otherwise run the callback and
        // cancel a sign-in that has already ended.
        cancel_ = nullptr;
        close();
    }

  private:
    std::function<void()> cancel_;
    Gtk::Box box_{Gtk::Orientation::VERTICAL};
    Gtk::Box row_{Gtk::Orientation::HORIZONTAL};
    Gtk::Spinner spinner_;
    Gtk::Label text_;
    Gtk::Button cancel_button_;
};

}  // namespace

VKONewsLetterWindow::VKONewsLetterWindow() {
    set_title(app_name());
    set_resizable(false);
    set_default_size(kSize, kSize);
}

VKONewsLetterWindow::~VKONewsLetterWindow() {
    log_verbose("deinit VKONewsLetterWindow");
}

VKOAddAccountViewController::VKOAddAccountViewController() = default;

Gtk::Widget& VKOAddAccountViewController::view() {
    // Built on first use and only once: a second build would put the same member widgets into the
    // root again and connect each button twice.
    if (!built_) build();
    return root_;
}

void VKOAddAccountViewController::build() {
    built_ = true;
    // The title and the buttons are read; the frame that places them, the
    // background gradient and the picture only show.
    platform::make_grouping(root_);
    platform::make_decorative(background_);
    platform::make_decorative(icon_);
    root_.set_name("VKOAddAccountViewController");
    root_.set_size_request(kSize, kSize);

    background_.set_content_width(kSize);
    background_.set_content_height(kSize);
    // dark_mode is read at each drawing, not when the view is built. Halfway down, the white is
    // 0.5 opaque in light mode and 0.1 in dark mode.
    background_.set_draw_func([this](const Cairo::RefPtr<Cairo::Context>& cr, int w, int h) {
        // Transparent at the top to white (faint white when dark) at the bottom.
        auto gradient = Cairo::LinearGradient::create(0, 0, 0, h);
        gradient->add_color_stop_rgba(0, 1, 1, 1, 0);
        gradient->add_color_stop_rgba(1, 1, 1, 1, dark_mode ? 0.2 : 1.0);
        cr->set_source(gradient);
        cr->rectangle(0, 0, w, h);
        cr->fill();
    });
    // Put in first, so that the picture, title and buttons are drawn over it.
    root_.put(background_, 0, 0);

    const auto icon_path = platform::image::resource_folder() / "vkkova_icon.svg";
    // An unreadable picture is only logged: the screen still opens, and the size request below
    // keeps its place empty.
    try {
        icon_.set_paintable(Gdk::Texture::create_for_pixbuf(
            Gdk::Pixbuf::create_from_file(icon_path.string(), 256, 256, true)));
    } catch (const Glib::Error& e) {
        log_error("VKOAddAccountViewController vkkova_icon " + std::string(e.what()));
    }
    icon_.set_size_request(256, 256);
    root_.put(icon_, (kSize - 256) / 2, 50);

    title_.set_text("Kova Mail");
    title_.set_selectable(false);
    title_.set_justify(Gtk::Justification::CENTER);
    // 60 less than the screen's width and placed at x = 30, which leaves equal margins and centres
    // the text.
    title_.set_size_request(kSize - 60, 80);
    Pango::FontDescription font;
    if (font_family_installed(title_, "SF Pro Display")) {
        font.set_family("SF Pro Display");
        font.set_absolute_size(55 * PANGO_SCALE);
    } else {
        // The fallback keeps the family and style of the widget's own font and changes only the
        // size.
        font = title_.get_pango_context()->get_font_description();
        font.set_absolute_size(36 * PANGO_SCALE);
    }
    Pango::AttrList attributes;
    auto font_attribute = Pango::Attribute::create_attr_font_desc(font);
    attributes.insert(font_attribute);
    // Pango colour channels have 16 bits: 0x3333 of 0xffff is 20% grey, the same in dark mode.
    auto grey = Pango::Attribute::create_attr_foreground(0x3333, 0x3333, 0x3333);
    attributes.insert(grey);
    title_.set_attributes(attributes);
    root_.put(title_, 30, 300);

    go_.set_label(localized("GO"));
    go_.set_size_request(200, 30);
    go_.signal_clicked().connect([this] { go_on(); });
    // Placed from the far corner: a 200 by 30 button ends 30 from the right edge and 40 from the
    // bottom.
    root_.put(go_, kSize - 30 - 200, kSize - 40 - 30);

    style_link(privacy_, localized("Privacy Policy"));
    privacy_.signal_clicked().connect([this] { privacy_policy(); });
    root_.put(privacy_, 30, 20);

    style_link(terms_, localized("Term of Service"));
    terms_.signal_clicked().connect([this] { term_of_service(); });
    root_.put(terms_, kSize - 10 - 100, 20);
}

void VKOAddAccountViewController::go_on() {
    if (answered_) return;
    // Set before anything is called: window->close() below emits the close request, which calls
    // go_on() again, and that second call must stop at the check above.
    answered_ = true;
    // The screen offers no control. Push here is the IMAP IDLE watch, which
    // tells no third party anything: it is on, so that new mail shows within
    // seconds. Newsletters stay off.
    if (auto delegate = add_account_result_delgatex.lock())
        delegate->add_account_answered(VKOAccountPushNewsletterChoose{.push = true});
    // A view used without a window of its own has nothing to close.
    if (window) window->close();
}

void VKOAddAccountViewController::privacy_policy() {
    open_setting_page("privacy_policy_url");
}

void VKOAddAccountViewController::term_of_service() {
    open_setting_page("terms_of_service_url");
}

VKOAddAccountCreateViewController::VKOAddAccountCreateViewController(
    Glib::RefPtr<Gtk::Application> application)
    : application_(std::move(application)) {}

// The active window, else the first visible one; null without an application or when nothing is
// showing, and the new window then has no parent.
Gtk::Window* VKOAddAccountCreateViewController::parent_window() const {
    if (!application_) return nullptr;
    if (auto* active = application_->get_active_window()) return active;
    for (auto* window : application_->get_windows())
        if (window->get_visible()) return window;
    return nullptr;
}

void VKOAddAccountCreateViewController::keep_until_hidden(Gtk::Window& window,
                                                          std::shared_ptr<void> owner) {
    // Closing only hides: the window goes with its owner, not before it.
    window.set_hide_on_close(true);
    // Taken before the owner is moved into shown_. The hide handler holds only this weak
    // reference; a strong one would make the window's signal keep its own owner alive.
    std::weak_ptr<void> weak = owner;
    shown_.insert(std::move(owner));
    window.signal_hide().connect([self = weak_from_this(), weak] {
        // Not from inside the window's own signal: let it finish first.
        Glib::signal_idle().connect_once([self, weak] {
            auto factory = self.lock();
            auto owner = weak.lock();
            // The local `owner` still holds the object during the erase, so it is destroyed only
            // after the set has been changed.
            if (factory && owner) factory->shown_.erase(owner);
        });
    });
    if (application_) application_->add_window(window);
    // Once added, the new window may itself be reported as the active one, and a window must not
    // be its own parent.
    if (auto* parent = parent_window(); parent && parent != &window)
        window.set_transient_for(*parent);
}

std::function<void()> VKOAddAccountCreateViewController::show_sign_in_wait(
    std::function<void()> cancel) {
    auto window = std::make_shared<sign_in_wait_window>(std::move(cancel));
    // The window is its own owner here: shown_ holds the lasting reference.
    keep_until_hidden(*window, window);
    window->present();
    // May be called after the user has closed the window: the weak reference then finds nothing,
    // or the callback has already been taken and does not run again.
    return [weak = std::weak_ptr(window)] {
        if (auto window = weak.lock()) window->dismiss();
    };
}

std::shared_ptr<VKOAddAccountViewControllerProtocol>
VKOAddAccountCreateViewController::create_view_controller(
    std::shared_ptr<VKOAccountShadow> account_shadow,
    std::weak_ptr<VKOAddAccountResultViewControllerProtocol> delegate) {
    // Only prepares the screen; nothing shows until it is passed to present_controller.
    auto controller = std::make_shared<VKOAddAccountViewController>();
    controller->account_shadow = std::move(account_shadow);
    controller->add_account_result_delgatex = std::move(delegate);
    return controller;
}

void VKOAddAccountCreateViewController::present_controller(
    const std::shared_ptr<VKOAddAccountViewControllerProtocol>& controller) {
    auto screen = std::dynamic_pointer_cast<VKOAddAccountViewController>(controller);
    if (!screen) return;
    // The waiting task keeps the screen alive but not the factory; if the factory goes within that
    // second, nothing is shown.
    platform::main_queue().after(kPresentDelay, [self = weak_from_this(), screen] {
        auto factory = self.lock();
        if (!factory) return;
        const auto& colors = VKOColorManager::shared();
        screen->dark_mode = colors.dark && colors.dark->darkmode();
        screen->window = std::make_unique<VKONewsLetterWindow>();
        auto& window = *screen->window;
        window.set_child(screen->view());
        window.set_modal(true);
        // Closing the window is the same answer as GO, so that the add flow
        // never waits for a window that is gone.
        window.signal_close_request().connect(
            [weak = std::weak_ptr(screen)] {
                // Held weakly because the screen owns the window and the window owns this handler:
                // a strong reference would close a circle and neither would be freed.
                if (auto self = weak.lock()) self->go_on();
                return false;
            },
            false);
        // The screen is the owner, since the window is its member and shows its view. This comes
        // before present() so that hide-on-close and the parent are set when the window appears.
        factory->keep_until_hidden(window, screen);
        window.present();
    });
}
