// Sideways swipes of table rows: the selected rows' content layers follow
// the pointer over their swipe backgrounds, damped beyond 20 points, armed
// beyond the action limit; released armed, the rows return or slide out and
// the delegate runs the action.
#include <algorithm>
#include <cmath>

#include "platform/layer/transaction.h"
#include "toolkit/table/table_view.h"

// Up to 20 points the row follows exactly; beyond that the distance grows logarithmically around a
// quarter of the width. At width 400, q is 100: a pull of 100 gives 70, and -200 gives about -91.
double LMNTableView::rubber_band(double dx) const {
    if (std::abs(dx) < 20.0) return dx;
    const double q = frame().size.width * 0.25;
    const double s = dx >= 0 ? q : -q;
    return s * (std::log10(std::abs(dx) / q) + 1.0) * 0.7;
}

void LMNTableView::begin_drag(const LMNEvent& e) {
    if (!use_horizontal_swipe) return;
    my_is_dragging = true;
    start_drag_point = previous_drag_point = point_of_event(e);
}

void LMNTableView::mouse_dragged(const LMNEvent& e) {
    if (!use_horizontal_swipe) return;
    const auto p = point_of_event(e);
    swipe_rows(e, false, p.x, p.y);
}

void LMNTableView::end_drag(const LMNEvent& e) {
    // A drag that never became a swipe has nothing to settle, so only the dragging flag is cleared
    // for it.
    my_is_dragging = false;
    if (horizontal_swiping) end_swipe(point_of_event(e).x);
}

void LMNTableView::scroll_view_swipe_began(const LMNEvent& e) {
    if (!use_horizontal_swipe) return;
    // Scroll events bring deltas, not positions; they are summed here from zero and added to the
    // start point to imitate a pointer.
    progressive_swipe = 0;
    mouse_down(e);
}

void LMNTableView::scroll_view_swipe_changed(const LMNEvent& e) {
    if (!use_horizontal_swipe) return;
    trackpad_swipe_changed(e);
}

void LMNTableView::scroll_view_swipe_ended(const LMNEvent&) {
    end_swipe(start_drag_point.x + progressive_swipe);
    progressive_swipe = 0;
}

void LMNTableView::trackpad_swipe_changed(const LMNEvent& e) {
    if (!e.ns_event) return;
    // A positive delta moves the content left (the offset grows): the row
    // follows the content, so with natural scrolling it follows the fingers.
    const double dx = e.ns_event->unit == platform::scroll_unit::wheel ? e.ns_event->delta_x * 12.0
                                                                       : e.ns_event->delta_x;
    // Subtracting turns scroll deltas into pointer travel: two deltas of 15 give -30, a leftward
    // swipe. A wheel delta of 1 counts as 12 points.
    progressive_swipe -= dx;
    // Passing the starting y makes the vertical distance zero, so just the 10-point threshold can
    // hold back a scroll swipe.
    swipe_rows(e, true, start_drag_point.x + progressive_swipe, start_drag_point.y);
}

void LMNTableView::swipe_rows(const LMNEvent& e, bool trackpad, double x, double y) {
    double dx = x - start_drag_point.x;
    const double prev = previous_drag_point.x;
    // Stored before the early returns, so the direction tests below compare with the latest event
    // even if that one moved nothing.
    previous_drag_point = {x, y};
    if (dx == 0) return;
    // A swipe starts at 10 points of mostly horizontal travel: (12, 5) starts it, (12, 15) does
    // not. Once started, vertical drift no longer matters.
    if (!horizontal_swiping &&
        (std::abs(dx) < 10.0 || std::abs(dx) < std::abs(y - start_drag_point.y))) {
        return;
    }
    if (std::abs(dx) >= 20.0) dx = rubber_band(dx);
    if (!horizontal_swiping) {
        horizontal_swiping = true;
        if (!trackpad) scroll_view->scroll_enabled = false;
        horizontal_swipe_rows.clear();
        // The set of rows is fixed when the swipe starts. Selected rows without a layer take no
        // part, and removed layers are skipped by their -1.
        for (const auto& l : row_views) {
            if (l->row >= 0 && selected_rows.contains(l->row)) horizontal_swipe_rows.push_back(l);
        }
        if (!horizontal_swipe_rows.empty()) {
            bulk_row_numbers.clear();
            auto last = horizontal_swipe_rows.back();
            is_bulk = last->cell_view && last->cell_view->is_bulk_swipe(e);
            // A bulk swipe takes in the rows above: with last at row 5, numbers 0 to 4 are
            // recorded, but just those with a layer join. The search below keeps a selected row
            // from being added twice.
            if (is_bulk && last->row >= 1) {
                for (long r = 0; r < last->row; ++r)
                    bulk_row_numbers.insert(bulk_row_numbers.end(), r);
                for (const auto& l : row_views) {
                    if (bulk_row_numbers.contains(l->row) &&
                        std::find(horizontal_swipe_rows.begin(), horizontal_swipe_rows.end(), l) ==
                            horizontal_swipe_rows.end()) {
                        horizontal_swipe_rows.push_back(l);
                    }
                }
            }
        }
        // Asked once per swipe, so the rows share one set of actions. Without a delegate it stays
        // null, which clears what an earlier swipe left in a background using the base
        // show_action.
        std::shared_ptr<VKOLMNTableSwipeActions> actions;
        if (auto d = table_delegatex.lock())
            actions = d->table_view_swipe_actions(*this, horizontal_swipe_rows);
        for (const auto& l : horizontal_swipe_rows) {
            if (l->cell_view) l->cell_view->show_action(actions);
            if (l->action_view) l->action_view->show_action(actions);
        }
    }
    const double limit = horizontal_swipe_enabled_action_limit;
    const bool armed = dx > limit || dx < -limit;
    const bool toward_left = dx < 0;
    // A bulk swipe works leftward only: an event that does not move left is held, which rules out
    // the allowed case below.
    const bool hold = is_bulk && x >= prev;
    const double mid = frame().size.width * 0.5;
    platform::transaction t;
    // Implicit animation would make the cells lag behind the pointer.
    t.set_disable_actions(true);
    for (const auto& l : horizontal_swipe_rows) {
        auto& cell = l->cell_view;
        auto& back = l->action_view;
        if (!cell || !back) continue;
        const bool allowed = !hold && back->swipe_actions && back->swipe_actions->info(toward_left);
        const double d = cell->position().x - mid;
        // Even in a direction without an action, a displaced cell may follow the pointer back: one
        // right of centre (d > 0) follows a leftward move. Otherwise the cell snaps to the centre.
        if (allowed || (x < prev && d > 0) || (x >= prev && d < 0)) {
            cell->show_swipe_state(armed, toward_left);
            back->show_swipe_state(armed, toward_left);
            cell->set_position({mid + dx, cell->position().y});
        } else {
            cell->set_position({mid, cell->position().y});
        }
    }
}

void LMNTableView::settle_cell(LMNRowView& l) {
    if (!l.cell_view) return;
    l.cell_view->set_position({frame().size.width * 0.5, l.cell_view->position().y});
    if (l.action_view) {
        // Recorded as a cancel for now; run_swipe_action overwrites it for rows that go on to
        // slide out.
        l.action_view->row_action = row_action_type::cancel;
        l.cell_view->swipe_cancelled();
        l.action_view->swipe_cancelled();
    }
}

void LMNTableView::end_swipe(double x) {
    if (!horizontal_swiping) return;
    const double dx = x - start_drag_point.x;
    double d = std::abs(dx);
    // The same damping as during the swipe, so the limit is tested on the distance shown. Landing
    // exactly on the limit counts as not armed in both places.
    if (d >= 20.0) d = std::abs(rubber_band(dx));
    if (d <= horizontal_swipe_enabled_action_limit) {
        platform::transaction t;
        for (const auto& l : horizontal_swipe_rows) settle_cell(*l);
    } else {
        run_swipe_action(dx < 0);
    }
    horizontal_swiping = false;
    scroll_view->scroll_enabled = true;
}

void LMNTableView::run_swipe_action(bool toward_left) {
    const bool hold = is_bulk && !toward_left;
    auto d = table_delegatex.lock();
    std::vector<LMNRowViewPtr> back_group, slide_group;
    for (const auto& l : horizontal_swipe_rows) {
        // Outcome 1 returns the row, 0 (also used without a delegate) puts it in neither group,
        // and other values slide it out. A held bulk swipe sends the rows back whatever the
        // outcome.
        const std::uint8_t code = d ? d->table_view_swipe_outcome(*this, *l, toward_left) : 0;
        if (hold || code == 1) {
            back_group.push_back(l);
        } else if (code != 0) {
            slide_group.push_back(l);
        }
    }
    std::vector<LMNRowViewPtr> settled = back_group;
    settled.insert(settled.end(), slide_group.begin(), slide_group.end());
    if (!settled.empty()) {
        platform::transaction t;
        for (const auto& l : settled) settle_cell(*l);
    }
    // The completion below uses action_view without a check, so rows must pass this filter before
    // entering slide.
    auto has_action = [toward_left](const LMNRowViewPtr& l) {
        return l->action_view && l->action_view->swipe_actions &&
               l->action_view->swipe_actions->info(toward_left);
    };
    std::vector<LMNRowViewPtr> slide, performed;
    if (!hold) {
        std::copy_if(slide_group.begin(), slide_group.end(), std::back_inserter(slide), has_action);
        // Performed covers returning rows as well as sliding ones. After a held bulk swipe it
        // stays empty, and the delegate is still told.
        std::copy_if(settled.begin(), settled.end(), std::back_inserter(performed), has_action);
    }
    // The completion may outlive the table, so it holds it weakly; the rows are held strongly and
    // hear swipe_finished even if the table is gone.
    std::weak_ptr<LMNTableView> weak = self();
    platform::transaction t;
    t.set_completion([weak, slide, performed, toward_left] {
        for (const auto& l : slide) l->action_view->swipe_finished();
        auto table = weak.lock();
        if (!table) return;
        if (auto del = table->table_delegatex.lock())
            del->table_view_did_swipe(*table, performed, toward_left);
    });
    const double w = frame().size.width;
    for (const auto& l : slide) {
        l->action_view->row_action = toward_left ? row_action_type::left : row_action_type::right;
        if (l->cell_view) l->cell_view->begin_slide_out(toward_left);
        l->action_view->begin_slide_out(toward_left);
        // At width 400 a leftward slide ends with the centre at -800, well outside the row.
        if (l->cell_view) {
            l->cell_view->set_position(
                {toward_left ? -2.0 * w : 2.0 * w, l->cell_view->position().y});
        }
    }
}
