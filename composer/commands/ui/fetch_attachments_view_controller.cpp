/*
 * Builds a fixed label and, once the view is realized, turns the window around it into one that
 * the user cannot close or resize.
 */
#include "composer/commands/ui/fetch_attachments_view_controller.h"

#include "platform/foundation/localization.h"
#include "toolkit/controllers/small_views.h"

namespace {
constexpr int kLabelHeight = 30;
}

VKOComposerFetchAttachmentsViewController::VKOComposerFetchAttachmentsViewController() {
    view_.set_size_request(width, height);
    auto* label = make_label_field();
    label->set_text(platform::localized("Downloading Attachments..."));
    label->set_xalign(0.5);
    label->set_justify(Gtk::Justification::CENTER);
    label->set_hexpand(true);
    label->set_valign(Gtk::Align::START);
    label->set_size_request(-1, kLabelHeight);
    view_.append(*label);
    // The constructor is too early for this: the view has no window as its root until it has been
    // placed in one.
    view_.signal_realize().connect([this] { fix_window(); });
}

void VKOComposerFetchAttachmentsViewController::fix_window() {
    auto* window = dynamic_cast<Gtk::Window*>(view_.get_root());
    if (!window) return;
    window->set_title(platform::localized("Downloading Attachments..."));
    window->set_deletable(false);
    window->set_resizable(false);
    window->set_default_size(width, height);
    // The keyboard's close (and the window manager's) is refused as well: the
    // window goes when the download has ended, not before.
    refuse_close_.disconnect();
    // Returning true stops GTK's default close. The earlier connection is dropped first, so
    // realizing the view again leaves one handler.
    refuse_close_ = window->signal_close_request().connect([] { return true; }, false);
}
