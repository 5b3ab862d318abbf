/*
 * Previews one file at a time in a window that is built on first use and afterwards hidden and
 * shown again. show_preview() passes the file to load(), which sets title and name at once and
 * fills in the picture when the thumbnail arrives. generation_ ties each thumbnail to its request,
 * and a weak alive_ covers a controller that is gone by then.
 */
#include "mainwindow/detail/quick_look_controller.h"

#include "platform/ui/image_texture.h"
#include "toolkit/controllers/file_thumbnail.h"

VKOQuickLookController::VKOQuickLookController() = default;

VKOQuickLookController& VKOQuickLookController::shared() {
    // Never destroyed: its window must not outlive GTK at the process's exit.
    static auto* preview = new VKOQuickLookController();
    return *preview;
}

VKOQuickLookController::~VKOQuickLookController() {
    *alive_ = false;
    if (window_) window_->hide();
}

void VKOQuickLookController::build() {
    window_ = std::make_unique<Gtk::Window>();
    window_->set_name("quick_look");
    const auto size = preferred_content_size();
    window_->set_default_size(static_cast<int>(size.width), static_cast<int>(size.height));
    // Closing only hides the window, so window_ and its widgets serve the next preview and build()
    // is not needed again.
    window_->set_hide_on_close(true);
    picture_.set_can_shrink(true);
    picture_.set_keep_aspect_ratio(true);
    picture_.set_vexpand(true);
    picture_.set_hexpand(true);
    name_.set_margin(8);
    name_.set_ellipsize(Pango::EllipsizeMode::MIDDLE);
    box_.append(picture_);
    box_.append(name_);
    window_->set_child(box_);
    auto keys = Gtk::EventControllerKey::create();
    // In the capture phase the window sees a key before its child widgets do.
    keys->set_propagation_phase(Gtk::PropagationPhase::CAPTURE);
    keys->signal_key_pressed().connect(
        [this](guint keyval, guint, Gdk::ModifierType state) { return handle_key(keyval, state); },
        false);
    window_->add_controller(keys);
}

// The delegate is held weakly, so one that is gone is simply passed over. Escape and space count
// as used even before a window exists.
bool VKOQuickLookController::handle_key(guint keyval, Gdk::ModifierType state) {
    if (auto delegate = quick_look_delegatex.lock())
        if (delegate->quick_look_handle_event(keyval, state)) return true;
    if (keyval == GDK_KEY_Escape || keyval == GDK_KEY_space) {
        if (window_) window_->hide();
        return true;
    }
    return false;
}

void VKOQuickLookController::show_preview(const std::filesystem::path& file, Gtk::Window* asking) {
    url = file;
    if (window_ && window_->get_visible()) {
        // Only the content changes here: there is no present(), which could take the focus, and
        // `asking` is ignored.
        load(file);
        return;
    }
    if (!window_) build();
    if (asking) window_->set_transient_for(*asking);
    load(file);
    window_->present();
}

void VKOQuickLookController::load(const std::filesystem::path& file) {
    // Each load takes a new number. If file A gets 1 and file B gets 2 before A is decoded, A's
    // callback compares 1 with 2 and is dropped.
    const auto generation = ++generation_;
    window_->set_title(file.filename().string());
    name_.set_text(file.filename().string());
    // Cleared at once so the former picture never stands above the new name; it stays blank if no
    // picture arrives.
    picture_.set_paintable({});
    std::weak_ptr<bool> alive = alive_;
    const auto size = preferred_content_size();
    load_file_thumbnail(
        file, false,
        [this, alive, generation](std::shared_ptr<const platform::image> picture) {
            // A later file, or a closed controller, wins over a slow read.
            if (alive.expired() || generation != generation_ || !picture) return;
            picture_.set_paintable(platform::texture_from_image(*picture));
        },
        static_cast<int>(size.width), static_cast<int>(size.height));
}

Glib::RefPtr<const Gdk::Paintable> VKOQuickLookController::shown_picture() const {
    return picture_.get_paintable();
}

std::string VKOQuickLookController::shown_name() const {
    return name_.get_text();
}
