#include "actions/ui/action_window.h"

#include "actions/action_pending_operations.h"
#include "actions/action_row_texts.h"
#include "platform/foundation/localization.h"
#include "platform/ui/anchoring.h"
#include "store/model/model.h"
#include "toolkit/controllers/small_views.h"

namespace {

void set_font_size(Gtk::Label& label, int points) {
    Pango::AttrList attributes;
    auto size = Pango::Attribute::create_attr_size(points * PANGO_SCALE);
    attributes.insert(size);
    label.set_attributes(attributes);
}

// A label of the cell: its size in points, its height, and its right margin.
Gtk::Label* cell_field(Gtk::Box& cell, int points, int height, int right) {
    auto* label = make_label_field();
    set_font_size(*label, points);
    label->set_size_request(-1, height);
    label->set_margin_start(10);
    label->set_margin_end(right);
    cell.append(*label);
    return label;
}

}  // namespace

VKOActionTableCellView::VKOActionTableCellView()
    : action_name_field(cell_field(*this, 15, 20, 5)),
      action_desc_field(cell_field(*this, 11, 20, 55)),
      action_info_field(cell_field(*this, 9, 15, 55)) {
    action_name_field->set_margin_top(5);
}

void VKOActionTableCellView::show_item(const VKOTableItem& item) {
    auto action = std::dynamic_pointer_cast<VKOAction>(item);
    if (!action) return;
    VKOTableCellView::show_item(item);
    action_name_field->set_text(action_title_text(*action));
    // A reused cell must not keep the text of the row it showed before.
    action_desc_field->set_text(action_description_text(*action));
    action_info_field->set_text(action_details_text(*action));
}

VKOActionTableViewController::VKOActionTableViewController(
    std::shared_ptr<platform::entity::main_context> ctx)
    : context(std::move(ctx)) {}

void VKOActionTableViewController::setup_interface() {
    auto& root = view();
    auto& scroll = scroll_view();
    root.append(scroll);
    platform::ui::pin_top_to_superview(scroll, 20);
    platform::ui::pin_left_to_superview(scroll, 20);
    platform::ui::pin_right_to_superview(scroll, 20);
    platform::ui::pin_bottom_to_superview(scroll, 40);

    btn_clean.set_label(platform::localized("Clean"));
    btn_clean.signal_clicked().connect([this] { clean_actions(); });
    root.append(btn_clean);
    platform::ui::pin_bottom_to_superview(btn_clean, 5);
    platform::ui::pin_right_to_superview(btn_clean, 20);
    btn_clean.set_size_request(80, 30);

    btn_action_del.set_icon_name("list-remove-symbolic");
    btn_action_del.set_tooltip_text(platform::localized("Delete"));
    btn_action_del.signal_clicked().connect([this] { remove_action(); });
    btn_action_del.set_sensitive(false);
    root.append(btn_action_del);
    platform::ui::pin_bottom_to_superview(btn_action_del, 10);
    platform::ui::pin_left_to_superview(btn_action_del, 20);
    btn_action_del.set_size_request(30, 24);

    // The list is wired as soon as the views exist: the window's tree ends here.
    post_load_interface();
}

std::shared_ptr<platform::entity::list_monitor> VKOActionTableViewController::make_monitor() {
    if (!context) return nullptr;
    return std::make_shared<platform::entity::list_monitor>(
        context, platform::entity::fetch_request{VKOAction::entity_name, {}, {{"date", false}}});
}

VKOTableCellView* VKOActionTableViewController::make_cell_view(long) {
    auto* cell = Gtk::make_managed<VKOActionTableCellView>();
    cell->set_size_request(-1, 60);
    return cell;
}

void VKOActionTableViewController::table_view_selection_did_change() {
    btn_action_del.set_sensitive(std::dynamic_pointer_cast<VKOAction>(selected_item()) != nullptr);
}

void VKOActionTableViewController::remove_action() {
    auto action = std::dynamic_pointer_cast<VKOAction>(object_at_row(table_view().selected_row()));
    if (!action) return;
    auto op = std::make_shared<VKODeleteActionsDataOperation>();
    op->action = action;
    clean_action_queue.add_operation(op);
}

void VKOActionTableViewController::clean_actions() {
    clean_action_queue.add_operation(std::make_shared<VKOCleanAllActionsDataOperation>());
}

std::shared_ptr<VKOViewController> VKOActionWindowController::make_content_view_controller() {
    return std::make_shared<VKOActionTableViewController>();
}

void VKOActionWindowController::window_did_load() {
    if (auto* w = window()) w->set_title(platform::localized("Actions"));
}

bool show_action_window(std::shared_ptr<VKOActionWindowController>& kept,
                        const std::shared_ptr<VKOManageWindowControllerProtocol>& owner) {
    const bool opening = !kept;
    if (opening)
        kept = open_window_controller<VKOActionWindowController>(
            std::string(VKOActionWindowController::frame_key), owner);
    kept->show_window();
    return opening;
}
