/*
 * Keeps a table row, its content layer and its swipe background in step. Either sublayer may be
 * absent, so calls to them are guarded. State setters write the row's own field first and then the
 * sublayers' copies. Filling, bulk-swipe detection and the animating flag reach the content layer
 * alone, while the end of a slide-out is passed to the background alone.
 */
#include "toolkit/table/row_view.h"

#include <cstdio>

#include "toolkit/table/table_view.h"

std::string LMNBaseRowView::accessible_name() const {
    return platform::drawn_text(*this);
}

std::optional<platform::accessible_description> LMNRowView::accessibility() const {
    if (row < 0) return std::nullopt;
    platform::accessible_description d;
    d.role = platform::accessible_role::list_item;
    // The swipe background's texts only show while a swipe uncovers them.
    d.name = cell_view ? cell_view->accessible_name() : accessible_name();
    d.selected = selected;
    // Climbs to the nearest enclosing table. Focus needs three things together: the row is
    // selected, the table is first responder, and this was the last row selected. With no table
    // above, the default value of focused stands.
    for (auto* l = superlayer(); l; l = l->superlayer()) {
        if (const auto* table = dynamic_cast<const LMNTableView*>(l)) {
            d.focused = selected && table->my_first_responder && table->lastx_selected_row == row;
            break;
        }
    }
    return d;
}

void LMNRowView::set_row(long r) {
    row = r;
    if (action_view) action_view->row = r;
    if (cell_view) cell_view->row = r;
}

void LMNRowView::set_object(std::any value) {
    object = value;
    if (action_view) action_view->object = value;
    // The last holder can take the value by move because nothing reads it afterwards; the two
    // before it need copies.
    if (cell_view) cell_view->object = std::move(value);
}

std::string LMNRowView::description() const {
    std::string what = "none";
    if (object.has_value()) what = object.type().name();
    char address[32];
    std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
    return "LMNRowView " + what + " <layer " + address + " row " + std::to_string(row) + ">";
}

void LMNRowView::set_selected(bool flag) {
    selected = flag;
    // The background just has its flag stored; the content layer gets the virtual call, so an
    // override there can react.
    if (action_view) action_view->selected = flag;
    if (cell_view) cell_view->set_selected(flag);
}

void LMNRowView::build_layers() {
    if (action_view) action_view->build_layers();
    if (cell_view) cell_view->build_layers();
}

void LMNRowView::reset_swipe() {
    // Positions are centre points: in a row 400 wide both layers go back to x = 200, with y kept.
    const double mid = frame().size.width * 0.5;
    if (action_view) {
        action_view->set_position({mid, action_view->position().y});
        action_view->reset_swipe();
    }
    if (cell_view) cell_view->set_position({mid, cell_view->position().y});
}

void LMNRowView::fill() {
    if (cell_view) cell_view->fill();
}

bool LMNRowView::is_bulk_swipe(const LMNEvent& e) {
    return cell_view && cell_view->is_bulk_swipe(e);
}

void LMNRowView::show_action(const std::shared_ptr<VKOLMNTableSwipeActions>& actions) {
    if (cell_view) cell_view->show_action(actions);
    if (action_view) action_view->show_action(actions);
}

void LMNRowView::show_swipe_state(bool armed, bool toward_left) {
    if (cell_view) cell_view->show_swipe_state(armed, toward_left);
    if (action_view) action_view->show_swipe_state(armed, toward_left);
}

void LMNRowView::begin_slide_out(bool toward_left) {
    if (cell_view) cell_view->begin_slide_out(toward_left);
    if (action_view) action_view->begin_slide_out(toward_left);
}

void LMNRowView::swipe_cancelled() {
    if (cell_view) cell_view->swipe_cancelled();
    if (action_view) action_view->swipe_cancelled();
}

void LMNRowView::set_animating(bool animating) {
    if (cell_view) cell_view->set_animating(animating);
}

void LMNRowView::swipe_finished() {
    if (action_view) action_view->swipe_finished();
}
