/*
 * Builds the General and Advanced panes from preference rows, and puts errors and questions over
 * the window a pane stands in. Check rows and sender rows store their own preference; the Mark as
 * Read pop-up is given its store step here. The icon reset takes a longer path: the button starts
 * it, its completion hops to the main queue, and reset_done logs a failure and shows it through
 * present_pane_error.
 */
#include "preferences/ui/general_panes.h"

#include "Core/logging/log.h"
#include "people/icon_manager.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/localization.h"
#include "platform/ui/alert.h"
#include "preferences/ui/preference_window.h"

using platform::localized;

namespace {

// Rows stand one under the other with the given gap above each.
void add_row(VKOControllerView& root, Gtk::Widget& row, int gap) {
    row.set_margin_top(gap);
    row.set_margin_end(10);
    root.append(row);
}

}  // namespace

void present_pane_error(const std::shared_ptr<VKOViewController>& pane, const VKOError& error) {
    // The adapter holds the pane by shared_ptr, so the pane stays alive for as long as something
    // keeps the adapter.
    VKOErrorUtility::present_error(error, std::make_shared<VKOPrefPanePresentable>(pane));
}

void confirm_on_pane(VKOViewController& pane, const std::string& message,
                     const std::string& informative, const std::string& action,
                     std::function<void()> confirmed) {
    // The root is null while the view is in no window, and the cast then gives a null window as
    // well.
    auto* window = dynamic_cast<Gtk::Window*>(pane.view().get_root());
    platform::ui::show_alert(window, {message, informative, {localized("Cancel"), action}},
                             [confirmed = std::move(confirmed)](int answer) {
                                 // Answers count the buttons from 0 in the order given: Cancel is
                                 // 0 and the action is 1. An answer other than 1 runs nothing, and
                                 // an empty `confirmed` is skipped.
                                 if (answer == 1 && confirmed) confirmed();
                             });
}

void VKOPrefGeneralViewController::setup_interface() {
    auto& root = view();
    root.set_orientation(Gtk::Orientation::VERTICAL);
    auto* sound = Gtk::make_managed<VKOPrefCheckRow>(
        localized("Notifications:"), localized("Play sounds when receiving/sending mail"),
        "pref_notification_sound");
    auto* background = Gtk::make_managed<VKOPrefCheckRow>("", localized("Open Links in Background"),
                                                          "pref_open_link_in_bg");
    auto* mark = Gtk::make_managed<VKOPrefPopUpRow>(localized("Mark as Read:"),
                                                    VKOPrefGeneralModel::mark_as_read_key,
                                                    VKOPrefGeneralModel::make_mark_as_read_menu());
    // The row fills its button but leaves `chosen` unset, so without this handler a choice would
    // change the label and store nothing. The index counts the menu's items from 0.
    mark->pop_up_button.chosen = [](std::size_t index) {
        VKOPrefGeneralModel::store_mark_as_read(static_cast<std::int64_t>(index));
    };
    add_row(root, *sound, 20);
    add_row(root, *background, 5);
    add_row(root, *mark, 5);
    rows = {sound, background, mark};
}

void VKOPrefAdvancedViewController::setup_interface() {
    auto& root = view();
    root.set_orientation(Gtk::Orientation::VERTICAL);
    auto context = VKOPreferenceServices::shared().main_context();
    auto* images = Gtk::make_managed<VKOPrefCheckRow>("", localized("Auto Load Remote Images"),
                                                      "pref_auto_load_remote_images");
    auto* sender = Gtk::make_managed<VKOPrefSenderRow>(
        localized("Default Sender:"), std::make_unique<VKOPrefChooseSenderModel>(), context);
    auto* reply = Gtk::make_managed<VKOPrefSenderRow>(
        localized("Global Reply:"), std::make_unique<VKOPrefChooseGlobalReplyModel>(), context);
    auto* reply_all = Gtk::make_managed<VKOPrefCheckRow>(
        localized("Composer:"), localized("Always Reply All"), "pref_always_reply_all");
    auto* archive = Gtk::make_managed<VKOPrefCheckRow>("", localized("Send and Archive"),
                                                       "pref_send_and_archive");
    add_row(root, *images, 20);
    add_row(root, *sender, 4);
    add_row(root, *reply, 4);
    add_row(root, *reply_all, 10);
    add_row(root, *archive, 2);
    rows = {images, sender, reply, reply_all, archive};

    reset_button.set_label(localized("Reset Icons"));
    reset_button.set_size_request(160, 24);
    reset_button.set_halign(Gtk::Align::START);
    reset_button.set_margin_start(200);
    reset_button.set_margin_top(30);
    reset_button.signal_clicked().connect([this] { reset_icons(); });
    root.append(reset_button);
}

void VKOPrefAdvancedViewController::reset_icons() {
    // Held weakly, so a reset still running does not keep a closed pane alive; its result is then
    // dropped. The pane must be owned by a shared_ptr for this to find it.
    std::weak_ptr<VKOPrefAdvancedViewController> weak = weak_from_this();
    // The reset ends on its own queue; the pane is touched on the main one.
    auto done = [weak](std::optional<VKOError> error) {
        platform::main_queue().async([weak, error] {
            if (auto self = weak.lock()) self->reset_done(error);
        });
    };
    // A reset set in the services takes the place of the icon manager's. `done` is moved in just
    // one of the two branches.
    if (auto& reset = VKOPreferenceServices::shared().reset_icons)
        reset(std::move(done));
    else
        VKOIconManager::shared()->reset_icons(std::move(done));
}

void VKOPrefAdvancedViewController::reset_done(const std::optional<VKOError>& error) {
    if (!error) return;
    log_error("reset_icons " + error->localized_description());
    present_pane_error(shared_from_this(), *error);
}
