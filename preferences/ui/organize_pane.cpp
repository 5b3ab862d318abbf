/*
 * Lists an account's folders as rows that can be edited, and turns the edits into calls on the
 * label model. A cell reports to its table's organize_folder_delegatex, the pane, which checks the
 * folder and starts the work. Work that talks back gets its completion from working(), which runs
 * the spinner and returns to the main queue before it touches a view. Choosing another account
 * swaps the request of the table's list monitor. Cells may go while a menu, timer or signal still
 * refers to them, so their handlers check a weak flag first.
 */
#include "preferences/ui/organize_pane.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>

#include "Core/logging/log.h"
#include "google/gmail_palette.h"
#include "google/image.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/localization.h"
#include "platform/ui/image_texture.h"
#include "platform/ui/layer_widget.h"
#include "platform/ui/menu_bridge.h"
#include "preferences/ui/general_panes.h"
#include "preferences/ui/preference_window.h"
#include "store/model/model.h"
#include "sync/folder_utility.h"

using platform::localized;

namespace {

// The palette as a menu; choosing an item hands its colour to `picked`.
platform::menu palette_menu(
    std::function<void(const std::shared_ptr<VKOGmailLabelColor>&)> picked) {
    platform::menu menu;
    for (const auto& item : VKOGmailPalette::shared().color_menu({}, "pick_color", {})) {
        platform::menu_item entry;
        entry.title = item.title;
        // An entry without a drawn image keeps its title alone. The extra reference is for the
        // adopted image to own, so the palette's image keeps its own.
        if (item.image && item.image->surface)
            entry.icon = platform::image::adopt(cairo_surface_reference(item.image->surface.get()));
        // The callback runs after this function has returned, so it holds copies of both the
        // colour and `picked`.
        auto color = item.entry;
        entry.callback = [picked, color](const platform::menu_item&) {
            if (picked) picked(color);
        };
        menu.items.push_back(std::move(entry));
    }
    return menu;
}

}  // namespace

VKOGmailColorWell::VKOGmailColorWell() {
    set_size_request(16, 16);
    set_valign(Gtk::Align::CENTER);
    auto click = Gtk::GestureClick::create();
    click->signal_released().connect([this](int, double, double) { show_menu(); });
    add_controller(click);
    // Its menu may still be open when the well goes (the row made anew by the
    // colour just chosen); a child left on a widget that is gone is used after
    // it is freed.
    signal_destroy().connect([this] {
        while (auto* child = get_first_child()) child->unparent();
    });
}

void VKOGmailColorWell::set_color(std::shared_ptr<VKOGmailLabelColor> color) {
    // Null is allowed: the swatch is then drawn as an outline without a fill.
    gmail_color = std::move(color);
    queue_draw();
}

void VKOGmailColorWell::show_menu() {
    // The menu hangs from the swatch's lower left corner, at (0, 16) for a swatch 16 high. Picking
    // a colour does not repaint the well; it just reports the colour, and the well changes when
    // its owner calls set_color.
    platform::show_popover_menu(*this,
                                palette_menu([this](const std::shared_ptr<VKOGmailLabelColor>& c) {
                                    // Looked up when a colour is picked, not when the menu is
                                    // built, so a well without a handler ignores the choice.
                                    if (color_picked) color_picked(c);
                                }),
                                platform::point{0, static_cast<double>(get_height())}, {});
}

void VKOGmailColorWell::measure_vfunc(Gtk::Orientation, int, int& minimum, int& natural, int&,
                                      int&) const {
    minimum = natural = 16;
}

void VKOGmailColorWell::snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) {
    const int w = get_width();
    const int h = get_height();
    auto cr = snapshot->append_cairo(Gdk::Rectangle(0, 0, w, h));
    // Half the shorter side, so the four corner arcs join into a circle or a pill. At 16 by 16 the
    // radius is 8 and all the arcs share the centre (8, 8); at 24 by 16 the right arcs centre on x
    // = 16 and the left ones on x = 8.
    const double r = std::min(w, h) / 2.0;
    // Starts without a current point, so no line is drawn into the first arc.
    cr->begin_new_sub_path();
    cr->arc(w - r, r, r, -M_PI / 2, 0);
    cr->arc(w - r, h - r, r, 0, M_PI / 2);
    cr->arc(r, h - r, r, M_PI / 2, M_PI);
    cr->arc(r, r, r, M_PI, 3 * M_PI / 2);
    cr->close_path();
    if (gmail_color) {
        const auto& c = gmail_color->color();
        cr->set_source_rgba(c.red, c.green, c.blue, c.alpha);
        // Keeps the path, which the outline below strokes again; a plain fill would clear it.
        cr->fill_preserve();
    }
    cr->set_source_rgba(0, 0, 0, 0.2);
    cr->set_line_width(1);
    cr->stroke();
}

VKOPrefOrganizeTableCellView::VKOPrefOrganizeTableCellView(
    VKOPrefOrganizeFoldersViewController& table)
    : folder_image(*Gtk::make_managed<Gtk::Image>()),
      folder_color_wheel(*Gtk::make_managed<VKOGmailColorWell>()),
      name_field(*Gtk::make_managed<Gtk::EditableLabel>()),
      show_btn(*Gtk::make_managed<Gtk::CheckButton>()),
      table_(table) {
    set_orientation(Gtk::Orientation::HORIZONTAL);
    set_spacing(8);
    // A width of -1 leaves the width to the contents; just the height has a minimum.
    set_size_request(-1, 24);
    folder_image.set_pixel_size(16);
    folder_image.set_margin_start(10);
    // The folder's icon repeats what its name says.
    platform::hide_from_screen_reader(folder_image);
    folder_color_wheel.set_margin_start(10);
    platform::set_accessible_label(folder_color_wheel, localized("Label Color"));
    // The name takes the spare width, which pushes the check box to the right end of the row.
    name_field.set_hexpand(true);
    show_btn.set_margin_end(10);
    append(folder_image);
    append(folder_color_wheel);
    append(name_field);
    append(show_btn);
    // The views may outlive the cell (see the header): what they report
    // after it went is dropped.
    std::weak_ptr<bool> alive = alive_;
    show_btn.signal_toggled().connect([this, alive] {
        // set_active in show_item also emits this signal; without the `filling_` test, filling a
        // row would change the folder's visibility.
        if (alive.expired() || filling_) return;
        // The folder is read when the box is toggled, because a cell can be given another item
        // after these handlers were connected.
        auto folder = std::dynamic_pointer_cast<VKOFolder>(object_value);
        if (folder && table_.organize_folder_delegatex)
            table_.organize_folder_delegatex->change_visibility(folder);
    });
    // When the keyboard leaves an editable label, the toolkit looks at it
    // again a tenth of a second later through a timer that holds no reference
    // to it; a row made anew in between would leave that timer with a freed
    // label. The label is held past that look: longer, and at a lower
    // priority, so that on a busy loop the toolkit's timer still runs first.
    auto focus = Gtk::EventControllerFocus::create();
    focus->signal_leave().connect([label = name_field.gobj()] {
        g_timeout_add_full(
            G_PRIORITY_LOW, 500,
            [](gpointer held) {
                g_object_unref(held);
                return G_SOURCE_REMOVE;
            },
            g_object_ref(label), nullptr);
    });
    name_field.add_controller(focus);
    name_field.property_editing().signal_changed().connect([this, alive] {
        // `editing` changes both when an edit begins and when it ends; while it is still true
        // there is no finished name to take.
        if (alive.expired() || filling_ || name_field.get_editing()) return;
        name_edited();
    });
    folder_color_wheel.color_picked = [this,
                                       alive](const std::shared_ptr<VKOGmailLabelColor>& color) {
        if (alive.expired()) return;
        auto folder = std::dynamic_pointer_cast<VKOFolder>(object_value);
        if (folder && table_.organize_folder_delegatex)
            table_.organize_folder_delegatex->change_label_color(folder, color);
    };
}

void VKOPrefOrganizeTableCellView::show_item(const VKOTableItem& item) {
    VKOTableCellView::show_item(item);
    // From here to the reset at the end, changes to the views come from the code and not from the
    // user, and the handlers for the check box and the name ignore them.
    filling_ = true;
    auto folder = std::dynamic_pointer_cast<VKOFolder>(item);
    // Three cases follow from this: a user label has an editable name and a colour well, a system
    // folder has a dimmed fixed name and an icon, and a row without a folder has an empty name and
    // neither picture.
    const bool user_label = folder && VKOPrefOrganizeModel::is_user_label(*folder);
    name_field.set_text(folder ? VKOFolderUtility::display_name(folder) : "");
    const std::string name = name_field.get_text();
    platform::set_list_row_label(*this, name);
    platform::set_accessible_label(name_field, name);
    platform::set_accessible_label(show_btn, platform::localized("Show") + " " + name);
    name_field.set_editable(user_label);
    if (user_label)
        name_field.remove_css_class("dim-label");
    else
        name_field.add_css_class("dim-label");
    // A visibility other than 1 shows as unticked.
    show_btn.set_active(folder && folder->folder_visible() == 1);
    show_btn.set_sensitive(folder != nullptr);
    folder_image.set_visible(folder && !user_label);
    show_folder_icon(folder && !user_label ? folder : nullptr);
    folder_color_wheel.set_visible(user_label);
    folder_color_wheel.set_color(user_label ? VKOFolderUtility::folder_label_color(folder)
                                            : nullptr);
    filling_ = false;
}

void VKOPrefOrganizeTableCellView::show_folder_icon(const std::shared_ptr<VKOFolder>& folder) {
    // A missing folder and an icon that cannot be found both end in clear(), so a picture from the
    // row shown before does not stay.
    auto icon = folder ? platform::image::named(VKOFolderUtility::folder_icon(*folder)) : nullptr;
    // The desktop's light grey.
    if (icon && table_.dark_mode)
        icon = tinted_image(icon, platform::color{2.0 / 3, 2.0 / 3, 2.0 / 3, 1});
    if (icon)
        folder_image.set(platform::texture_from_image(*icon));
    else
        folder_image.clear();
}

void VKOPrefOrganizeTableCellView::name_edited() {
    auto folder = std::dynamic_pointer_cast<VKOFolder>(object_value);
    // The editing state can also end on a row that has no user label; such rows have nothing to
    // rename.
    if (!folder || !VKOPrefOrganizeModel::is_user_label(*folder)) return;
    const std::string typed = name_field.get_text().raw();
    // Leaving the field without a real change ends here, so it starts no request and no spinner.
    if (!VKOPrefOrganizeModel::rename_changes(folder, typed)) return;
    if (table_.organize_folder_delegatex)
        table_.organize_folder_delegatex->rename_label(folder, typed);
}

void VKOPrefOrganizeFoldersViewController::setup_interface() {
    VKOCoreTableViewController::setup_interface();
}

std::shared_ptr<platform::entity::list_monitor>
VKOPrefOrganizeFoldersViewController::make_monitor() {
    auto context = VKOPreferenceServices::shared().main_context();
    // Without a store there is no monitor, which is why show_account tests for one.
    if (!context) return nullptr;
    return std::make_shared<platform::entity::list_monitor>(
        context, VKOPrefOrganizeModel::folder_list_clauses(account).request);
}

VKOTableCellView* VKOPrefOrganizeFoldersViewController::make_cell_view(long) {
    return Gtk::make_managed<VKOPrefOrganizeTableCellView>(*this);
}

std::optional<platform::menu> VKOPrefOrganizeFoldersViewController::menu_for_row(long row) {
    auto folder = std::dynamic_pointer_cast<VKOFolder>(object_at_row(row));
    // Only user labels have a colour to choose, so other rows get no context menu.
    if (!folder || !VKOPrefOrganizeModel::is_user_label(*folder)) return std::nullopt;
    // The menu's callback holds the pane's pointer and the folder itself, not the row number. A
    // choice therefore reaches the folder that was clicked even if the list has moved since.
    auto* owner = organize_folder_delegatex;
    return palette_menu([owner, folder](const std::shared_ptr<VKOGmailLabelColor>& color) {
        if (owner) owner->change_label_color(folder, color);
    });
}

void VKOPrefOrganizeFoldersViewController::table_view_selection_did_change() {
    if (!organize_folder_delegatex) return;
    organize_folder_delegatex->btn_org_del.set_sensitive(
        std::dynamic_pointer_cast<VKOFolder>(selected_item()) != nullptr);
}

void VKOPrefOrganizeFoldersViewController::show_account(std::shared_ptr<VKOAccount> a) {
    // Stored before the monitor is looked at: if there is none yet, make_monitor builds its first
    // request from this account.
    account = std::move(a);
    if (monitor())
        monitor()->set_request(VKOPrefOrganizeModel::folder_list_clauses(account).request);
}

VKOPrefOrganizeViewController::VKOPrefOrganizeViewController() = default;

void VKOPrefOrganizeViewController::setup_interface() {
    auto& root = view();
    root.set_orientation(Gtk::Orientation::VERTICAL);
    choose_account_controller = std::make_unique<VKOPrefAccountChooser>(
        std::make_unique<VKOPrefChooseAccountModel>("pref_organize_account_key"));
    choose_account_controller->set_margin(20);
    choose_account_controller->set_margin_bottom(10);
    root.append(*choose_account_controller);

    folder_controller = std::make_shared<VKOPrefOrganizeFoldersViewController>();
    // Set before the child is added, so the table can reach the pane from its first callbacks. The
    // pointer back is raw because the pane owns the table; a shared_ptr here would make a cycle.
    folder_controller->organize_folder_delegatex = this;
    add_child_view_controller(folder_controller);
    auto& table = folder_controller->view();
    platform::set_accessible_label(folder_controller->scroll_view(), localized("Folders"));
    platform::set_accessible_label(folder_controller->table_view(), localized("Folders"));
    table.set_margin_start(20);
    table.set_margin_end(20);
    table.set_vexpand(true);
    table.set_size_request(-1, 280);
    root.append(table);

    auto* buttons = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 0);
    buttons->set_margin(20);
    buttons->set_margin_top(8);
    btn_org_add.set_icon_name("list-add-symbolic");
    btn_org_del.set_icon_name("list-remove-symbolic");
    btn_org_refresh.set_icon_name("view-refresh-symbolic");
    platform::set_accessible_label(btn_org_add, localized("Add Label"));
    platform::set_accessible_label(btn_org_del, localized("Remove Label"));
    platform::set_accessible_label(btn_org_refresh, localized("Refresh"));
    // Nothing is selected at the start; table_view_selection_did_change turns the button on once a
    // folder is.
    btn_org_del.set_sensitive(false);
    btn_org_progress.set_visible(false);
    btn_org_progress.set_margin_end(10);
    btn_org_add.signal_clicked().connect([this] { add_folder(); });
    btn_org_del.signal_clicked().connect([this] { remove_folder(); });
    btn_org_refresh.signal_clicked().connect([this] { refresh_folders(); });
    for (auto* button : {&btn_org_add, &btn_org_del, &btn_org_refresh})
        button->set_size_request(30, 24);
    // The refresh button keeps to the right edge also while the spinner,
    // beside it, is hidden.
    auto* gap = Gtk::make_managed<Gtk::Box>();
    gap->set_hexpand(true);
    buttons->append(btn_org_add);
    buttons->append(btn_org_del);
    buttons->append(*gap);
    buttons->append(btn_org_progress);
    buttons->append(btn_org_refresh);
    root.append(*buttons);

    post_load_interface();
    // Connected before the load. Filling the chooser goes through the button's select, which does
    // not call `chosen`, so the account selected at the start is shown by hand below.
    choose_account_controller->model->account_chosen =
        [this](const std::shared_ptr<VKOAccount>& a) { show_account(a); };
    choose_account_controller->load(VKOPreferenceServices::shared().main_context());
    if (auto account = choose_account_controller->model->selected_account()) show_account(account);
}

void VKOPrefOrganizeViewController::show_account(const std::shared_ptr<VKOAccount>& account) {
    folder_controller->show_account(account);
}

// Call this after the checks, once the work is certain to start: the spinner stays on until the
// returned completion is called. The completion may be called on any thread and holds the pane
// weakly, so a result that comes after the pane has closed is dropped.
VKOPrefOrganizeModel::completion VKOPrefOrganizeViewController::working() {
    set_spinner_visible(btn_org_progress, true);
    std::weak_ptr<VKOPrefOrganizeViewController> weak = weak_from_this();
    return [weak](std::optional<VKOError> error) {
        platform::main_queue().async([weak, error] {
            auto self = weak.lock();
            if (!self) return;
            if (error) present_pane_error(self, *error);
            set_spinner_visible(self->btn_org_progress, false);
        });
    };
}

void VKOPrefOrganizeViewController::add_folder() {
    auto account = choose_account_controller->model->selected_account();
    // Without a free name for the new label nothing starts, and the spinner stays off.
    if (!account || !VKOPrefOrganizeModel::free_label_name(*account)) return;
    auto done = working();
    std::weak_ptr<VKOPrefOrganizeViewController> weak = weak_from_this();
    model.add_label(account,
                    [done, weak](std::optional<VKOError> error, std::optional<std::string> id) {
                        // Queued ahead of `done`, so the new row is selected before the spinner is
                        // hidden. An answer without an id selects nothing but still has to reach
                        // `done`.
                        if (id) {
                            platform::main_queue().async([weak, id] {
                                if (auto self = weak.lock()) self->select_new_label(*id);
                            });
                        }
                        done(error);
                    });
}

void VKOPrefOrganizeViewController::select_new_label(const std::string& label_id) {
    // The account now in the table, which need not be the one the label was added to. If the user
    // has switched meanwhile, no folder has the id and the selection stays as it is.
    auto account = folder_controller->account;
    if (!account) return;
    for (const auto& folder : account->folders()) {
        if (folder->gmailLabelId() == label_id) {
            folder_controller->select_item(folder);
            return;
        }
    }
}

void VKOPrefOrganizeViewController::remove_folder() {
    auto folder = std::dynamic_pointer_cast<VKOFolder>(folder_controller->selected_item());
    if (!folder || !folder->account()) return;
    std::weak_ptr<VKOPrefOrganizeViewController> weak = weak_from_this();
    confirm_on_pane(
        *this,
        localized("Delete the label ") + VKOFolderUtility::display_name(folder) + localized("?"),
        localized("The label is removed in Gmail from every message that has it."),
        localized("Delete"), [weak, folder] {
            if (auto self = weak.lock()) self->remove_confirmed(folder);
        });
}

void VKOPrefOrganizeViewController::remove_confirmed(const std::shared_ptr<VKOFolder>& folder) {
    // working() is evaluated as an argument, so the spinner is on before the model begins.
    model.remove_label(folder, working());
}

void VKOPrefOrganizeViewController::refresh_folders() {
    auto account = choose_account_controller->model->selected_account();
    if (!account) return;
    model.refresh_labels(account, working());
}

void VKOPrefOrganizeViewController::rename_label(const std::shared_ptr<VKOFolder>& folder,
                                                 const std::string& name) {
    // A folder that has lost its account, as after a removal, is left alone.
    if (!folder || !folder->account()) return;
    model.rename_label(folder, name, working());
}

void VKOPrefOrganizeViewController::change_label_color(
    const std::shared_ptr<VKOFolder>& folder, const std::shared_ptr<VKOGmailLabelColor>& color) {
    // Both the well and the context menu end here. The folder is tested again because it may have
    // changed while the palette was open.
    if (!folder || !VKOPrefOrganizeModel::is_user_label(*folder) || !folder->account()) return;
    model.change_label_color(folder, color, working());
}

void VKOPrefOrganizeViewController::change_visibility(const std::shared_ptr<VKOFolder>& folder) {
    // The new value is worked out from the folder's stored state, not from the check box. No
    // completion is passed, so this change shows no spinner. The folder must not be null; the cell
    // tests it before calling.
    model.change_visibility(folder, VKOPrefOrganizeModel::toggled_visibility(*folder));
}
