/*
 * Turns the row count and row layers supplied by a delegate into a scrolling list with mouse and
 * keyboard selection. Scrolling and reloading meet in layout_rows, which sizes the document, pools
 * layers whose rows left the window and asks the delegate for layers for the rows that entered it;
 * the delegate can call back into dequeue_row_view to draw on that pool. Clicks and arrow keys
 * meet in select_row_with_event, which changes selected_rows through set_row_selected and
 * clear_selection. Selection is kept by row number, not in the layers, so it outlasts a layer's
 * reuse.
 */
#include "toolkit/table/table_view.h"

#include <X11/keysym.h>

#include <algorithm>
#include <cmath>

#include "platform/layer/transaction.h"

namespace {

constexpr unsigned ctrl = platform::modifier_control;
constexpr unsigned alt = platform::modifier_alt;
constexpr unsigned shift = platform::modifier_shift;
// Modifiers that change what a key or click means (Caps Lock does not).
constexpr unsigned meaningful_modifiers = platform::modifier_shift | platform::modifier_control |
                                          platform::modifier_alt | platform::modifier_super;

using platform::quiet_transaction;

}  // namespace

LMNRowViewPtr LMNTableViewProtocol::table_view_make_row_view(LMNTableView&) {
    return LMNView::make<LMNRowView>();
}

// shared_from_this throws while no shared_ptr owns the table, so neither this nor the setup that
// calls it can run from a constructor.
std::shared_ptr<LMNTableView> LMNTableView::self() {
    return std::static_pointer_cast<LMNTableView>(shared_from_this());
}

std::optional<platform::accessible_description> LMNTableView::accessibility() const {
    platform::accessible_description d;
    d.role = platform::accessible_role::list;
    d.name = accessibility_label;
    d.multi_selectable = allow_multiple_selection;
    return d;
}

void LMNTableView::init_view() {
    LMNView::init_view();
    setup_table_view();
}

void LMNTableView::setup_table_view() {
    disable_implicit_actions();
    scroll_view->set_frame(bounds());
    scroll_view->knob_visibility = knob_visibility::vertical;
    // Only the width follows the scroll view; the document's height comes from the row count in
    // update_document_size.
    scroll_view->document->set_autoresizing_mask(platform::autoresize_width);
    scroll_view->update_knob_visibility();
    scroll_view->scroll_delegatex = std::static_pointer_cast<LMNScrollViewProtocol>(self());
    scroll_view->set_autoresizing_mask(platform::autoresize_width | platform::autoresize_height);
    attach_subview(scroll_view);
    register_bounds_listener();
}

void LMNTableView::bounds_changed() {
    // A row layer takes the table's width when it is made; a list filled
    // before its table was sized, or a table resized later, would keep rows
    // of the old width (none at all when it was 0).
    const double w = frame().size.width;
    quiet_transaction t;
    for (const auto& l : row_views) {
        if (l->bounds().size.width == w) continue;
        l->set_bounds({0, 0, w, row_height});
        // The position is the layer's centre, so x changes with the width (a 300 wide row sits at
        // x 150) while y, fixed by the row number, stays.
        l->set_position({w * 0.5, l->position().y});
    }
}

// Rows, layout and reuse.

long LMNTableView::query_number_of_rows() {
    // The local shared_ptr keeps the delegate alive through the call even if its owner lets go
    // meanwhile; the other hooks lock it the same way. A missing delegate or a negative count
    // reads as an empty list.
    auto d = table_delegatex.lock();
    return d ? std::max(0L, d->table_view_number_of_rows(*this)) : 0;
}

LMNRowViewPtr LMNTableView::query_row_view(long row) {
    auto d = table_delegatex.lock();
    if (!d) return LMNView::make<LMNRowView>();
    return d->table_view_row_view(*this, row);
}

// The row number is ignored because a layer is not tied to one row: set_row numbers it later, and
// again at each reuse. The parts are sized to the layer's present bounds and follow through their
// autoresizing masks once create_row_view gives the layer its real frame.
LMNRowViewPtr LMNTableView::make_row_view(long) {
    auto d = table_delegatex.lock();
    LMNRowViewPtr layer = d ? d->table_view_make_row_view(*this) : LMNView::make<LMNRowView>();
    if (!d) return layer;
    // Pinned to the row's edges by autoresizing rather than constraints: a
    // constraint pass would pull a swiped cell back to its place.
    auto attach = [&](const std::shared_ptr<LMNBaseRowView>& part) {
        layer->attach_subview(part);
        part->dark_mode_changed();
        part->set_frame({{0, 0}, layer->bounds().size});
        part->set_autoresizing_mask(platform::autoresize_width | platform::autoresize_height);
    };
    if (use_horizontal_swipe) {
        // The delegate may answer null, as the default does, and the layer then simply has no
        // action view; the cell view below is treated alike.
        if (auto a = d->table_view_make_action_view(*this)) {
            attach(a);
            a->row_view = layer;
            layer->action_view = a;
        }
    }
    if (use_cells) {
        if (auto c = d->table_view_make_cell_view(*this)) {
            attach(c);
            c->row_view = layer;
            layer->cell_view = c;
        }
    }
    return layer;
}

void LMNTableView::notify_right_mouse_up(long row, const LMNEvent& e) {
    if (auto d = table_delegatex.lock()) d->table_view_right_mouse_up(*this, row, e);
}

void LMNTableView::notify_selection_changed(long row, bool selected, bool direct) {
    if (auto d = table_delegatex.lock())
        d->table_view_selection_changed(*this, row, selected, direct);
}

// Asked before deselecting as well as selecting, so a row the delegate refuses is held in its
// present state by set_row_selected and clear_selection. Without a delegate all rows are allowed.
bool LMNTableView::query_should_select(long row, bool flag) {
    auto d = table_delegatex.lock();
    return !d || d->table_view_should_select(*this, row, flag);
}

void LMNTableView::notify_did_layout_rows(const std::vector<LMNRowViewPtr>& rows) {
    if (auto d = table_delegatex.lock()) d->table_view_did_layout_rows(*this, rows);
}

// Takes the layer out of the document but leaves it in row_views and unused_row_views; the caller
// has to drop it from those lists.
void LMNTableView::detach_row_view(LMNRowView& layer) {
    layer.nsview.reset();
    layer.set_host_view(nullptr);
    layer.set_contents_scale(2.0);
    layer.dark_mode = layer.is_dark_mode();
    layer.remove_from_superlayer();
}

// Empties the selection without telling the delegate. A pooled layer stays in row_views until it
// is dequeued, so one layer can be in both lists and be detached twice here.
void LMNTableView::remove_all_row_views() {
    for (auto& l : row_views) detach_row_view(*l);
    for (auto& l : unused_row_views) detach_row_view(*l);
    row_views.clear();
    selected_rows.clear();
    update_selection_bounds();
    unused_row_views.clear();
}

void LMNTableView::back_to_top() {
    if (auto o = scroll_view->clamp_origin(0, 0)) {
        quiet_transaction t;
        scroll_view->scroll_to_origin(LMNScrollView::source_program, false, o->x, o->y);
        scroll_view->layout_knobs();
    }
}

void LMNTableView::reload_data() {
    {
        quiet_transaction t;
        // The row layers stay to show the new rows: filling a layer again
        // costs far less than building one, and a folder switch fills a
        // whole screen of them before its first frame.
        for (const auto& l : row_views) l->set_row(-1);
        // Must come before layout_rows, because dequeue_row_view takes a layer's selected look
        // from this set; old row numbers would mark unrelated new rows.
        selected_rows.clear();
        update_selection_bounds();
        back_to_top();
        number_of_rows = query_number_of_rows();
        update_document_size();
    }
    layout_rows(true, false);
    // Those the new rows did not take leave.
    std::erase_if(row_views, [&](const LMNRowViewPtr& l) {
        // A layer still numbered -1 was not dequeued for a new row.
        if (l->row >= 0) return false;
        detach_row_view(*l);
        return true;
    });
    // The pool still holds the layers just detached, and a later dequeue must not hand them out.
    unused_row_views.clear();
}

void LMNTableView::update_document_size() {
    quiet_transaction t;
    table_height = row_height * double(number_of_rows);
    const double w = frame().size.width;
    scroll_view->content_size = {w, table_height};
    scroll_view->document->set_frame({0, 0, w, table_height});
    scroll_view->update_knob_visibility();
    scroll_view->document->set_frame({0, 0, w, table_height});
}

// The rows in view, widened by margin on both sides and cut to the rows that exist. With rows of
// 30, a view 300 high at y 3000 gives 100 to 109, and a margin of 20 gives 80 to 129. At y 45 it
// gives 1 to 10: row 1, cut by the top edge, counts, but row 11, cut by the bottom edge, does not.
index_set LMNTableView::visible_row_indexes(long margin) const {
    index_set rows;
    const auto v = scroll_view->visible_rect();
    const long first = std::max(long(std::trunc(v.origin.y / row_height)), 0L);
    const long lo = std::max(first - margin, 0L);
    long last = long(std::trunc((v.origin.y + v.size.height) / row_height)) - 1;
    if (last >= number_of_rows) last = number_of_rows - 1;
    // With no rows this is -1, the loop does not run and the set stays empty.
    const long hi = std::min(last + margin, number_of_rows - 1);
    for (long r = lo; r <= hi; ++r) rows.insert(rows.end(), r);
    return rows;
}

void LMNTableView::attach_row_view(const LMNRowViewPtr& layer) {
    auto* parent = layer->superlayer();
    // A layer from the pool was never taken out of the document, so it needs no second attach; a
    // superlayer that is not an LMNView does not count as being placed.
    if (parent && dynamic_cast<LMNView*>(parent)) return;
    scroll_view->document->attach_subview(layer);
}

void LMNTableView::fill_row(LMNRowView& layer) {
    if (auto d = table_delegatex.lock()) d->table_view_will_fill(*this, layer);
    layer.fill();
}

// Null is an ordinary answer: rows outside the laid-out window have no layer.
LMNRowViewPtr LMNTableView::row_view_at(long row) const {
    for (const auto& l : row_views) {
        if (l->row == row) return l;
    }
    return nullptr;
}

// Brings the layers in line with the scroll position and row count. With notify the placed layers
// are refilled and the delegate is told at the end; with refill they are refilled silently; with
// neither, only new layers and those coming into view are filled.
void LMNTableView::layout_rows(bool notify, bool refill) {
    number_of_rows = query_number_of_rows();
    update_document_size();
    if (number_of_rows == 0) {
        quiet_transaction t;
        remove_all_row_views();
        back_to_top();
        return;
    }
    const auto window = visible_row_indexes(layout_margin);
    const auto shown = visible_row_indexes(0);
    // The pool is rebuilt before the delegate is asked for layers, so that dequeue_row_view finds
    // the ones that just left the window. They also stay in row_views until they are taken.
    unused_row_views.clear();
    for (const auto& l : row_views) {
        if (!window.contains(l->row)) unused_row_views.push_back(l);
    }
    decltype(in_view_) now_in_view;
    {
        quiet_transaction t;
        // One pass over the placed layers instead of a search per row.
        std::vector<const LMNRowViewPtr*> placed;
        if (!window.empty())
            placed.assign(std::size_t(*window.rbegin() - *window.begin() + 1), nullptr);
        for (const auto& l : row_views) {
            if (!window.contains(l->row)) continue;
            auto& slot = placed[std::size_t(l->row - *window.begin())];
            if (!slot) slot = &l;
        }
        for (long r : window) {
            if (const auto* found = placed[std::size_t(r - *window.begin())]) {
                const auto& l = *found;
                const bool in_view = shown.contains(r);
                // Updates of rows off screen are not applied to their
                // layers, so a row coming into view is filled from its object.
                if (notify || refill || (in_view && !in_view_.contains(l))) fill_row(*l);
                if (in_view) now_in_view.insert(l);
                continue;
            }
            auto layer = query_row_view(r);
            // A reused layer still sits at its old row and a new one at the top, so the place is
            // set here for both, before the layer is attached and filled.
            layer->set_position({frame().size.width * 0.5, row_mid_y(r)});
            row_views.push_back(layer);
            attach_row_view(layer);
            fill_row(*layer);
            if (shown.contains(r)) now_in_view.insert(layer);
        }
    }
    in_view_ = std::move(now_in_view);
    if (notify) notify_did_layout_rows(row_views);
}

LMNRowViewPtr LMNTableView::dequeue_row_view(long row) {
    // With an empty pool a new layer is built; create_row_view numbers it but does not set its
    // selected look, so that is done here.
    if (unused_row_views.empty()) {
        auto layer = create_row_view(row);
        quiet_transaction t;
        layer->set_selected(selected_rows.contains(row));
        return layer;
    }
    auto layer = unused_row_views.back();
    unused_row_views.pop_back();
    // layout_rows appends the returned layer to row_views, so its old entry has to go first or the
    // layer would be listed twice.
    remove_object(row_views, layer.get(), layer->description());
    quiet_transaction t;
    // A layer still sliding out of an earlier update starts afresh.
    layer->remove_animation("position");
    layer->set_opacity(1.0);
    layer->set_selected(selected_rows.contains(row));
    layer->set_row(row);
    layer->reset_swipe();
    return layer;
}

LMNRowViewPtr LMNTableView::create_row_view(long row) {
    quiet_transaction t;
    auto layer = make_row_view(row);
    layer->set_frame({0, 0, frame().size.width, row_height});
    layer->set_row(row);
    auto me = self();
    layer->table = me;
    if (layer->action_view) layer->action_view->table = me;
    if (layer->cell_view) layer->cell_view->table = me;
    // Comes last, when the layer has its size, row number, parts and table.
    layer->build_layers();
    return layer;
}

void LMNTableView::scroll_to_row(long row, bool align_top, bool animated) {
    double y = row_height * double(row);
    // Puts the row's lower edge on the view's lower edge. With rows of 30 and a view of 300, row
    // 20 gives 600 - 270 = 330, so the view ends at 630, where the row ends. Rows near the top
    // would give a negative y, which becomes 0.
    if (!align_top) y -= scroll_view->frame().size.height - row_height;
    y = std::max(y, 0.0);
    scroll_view->scroll_to(LMNScrollView::source_program, animated, 0, y);
}

// Selection.

void LMNTableView::update_selection_bounds() {
    // An empty selection gives 0 here, just as row 0 alone does, so test selected_rows itself for
    // emptiness.
    min_selected_row = selected_rows.empty() ? 0 : *selected_rows.begin();
    max_selected_row = selected_rows.empty() ? 0 : *selected_rows.rbegin();
    // While anything is selected this must name a selected row, since arrow keys and Shift ranges
    // start from it. With 2, 5 and 9 selected and 5 the last, dropping 5 moves it to 9.
    if (!selected_rows.contains(lastx_selected_row)) lastx_selected_row = max_selected_row;
}

void LMNTableView::set_row_selected(long row, bool selected, bool notify, bool record_last,
                                    bool direct) {
    if (!query_should_select(row, true)) return;
    if (selected) {
        // Selecting a selected row, or deselecting an unselected one below, ends here without a
        // notification.
        if (!selected_rows.insert(row).second) return;
        if (record_last) lastx_selected_row = row;
    } else if (selected_rows.erase(row) == 0) {
        return;
    }
    update_selection_bounds();
    // A row without a layer needs nothing now: dequeue_row_view reads selected_rows when the row
    // gets one.
    if (auto l = row_view_at(row)) l->set_selected(selected);
    if (notify) notify_selection_changed(row, selected, direct);
}

void LMNTableView::clear_selection(long except_row, bool all, bool notify) {
    // With all set, except_row is overridden, so callers passing 0 do not spare row 0.
    if (all) except_row = -1;
    // Walks a copy because the loop erases from the set and the delegate may change it when
    // notified; the contains test skips rows that have gone meanwhile.
    const auto before = selected_rows;
    for (long r : before) {
        if (r == except_row || !query_should_select(r, true) || !selected_rows.contains(r))
            continue;
        selected_rows.erase(r);
        update_selection_bounds();
        if (auto l = row_view_at(r)) l->set_selected(false);
        if (notify) notify_selection_changed(r, false, false);
    }
}

void LMNTableView::select_all() {
    // Ctrl+A still counts as handled in key_down when this returns early.
    if (!allow_multiple_selection) return;
    selected_rows.clear();
    for (long r = 0; r < number_of_rows; ++r) {
        if (!query_should_select(r, true)) continue;
        selected_rows.insert(selected_rows.end(), r);
        lastx_selected_row = r;
    }
    update_selection_bounds();
    // The placed layers show the selection, refused rows included: a refused
    // row was dropped from the set and must not look selected.
    for (const auto& l : row_views) {
        if (l->row >= 0) l->set_selected(selected_rows.contains(l->row));
    }
    // The delegate hears once for the whole operation instead of once per row, and gets the
    // numbers 0 to number_of_rows - 1 rather than the contents of selected_rows.
    if (auto d = table_delegatex.lock()) {
        std::vector<long> rows(std::size_t(std::max(number_of_rows, 0L)));
        for (long r = 0; r < number_of_rows; ++r) rows[std::size_t(r)] = r;
        d->table_view_rows_selected(*this, rows, true, false);
    }
}

// Shift and Ctrl act only with multiple selection allowed and a platform event present; otherwise
// the row replaces the selection. Rows out of range are dropped before the delegate hears of a
// click.
void LMNTableView::select_row_with_event(long row, const LMNEvent* e, direction d) {
    if (row < 0 || row > number_of_rows - 1) return;
    if (auto del = table_delegatex.lock()) del->table_view_clicked_row(*this, row, e);
    const bool was = selected_rows.contains(row);
    const platform::event* ev = e && e->ns_event ? &*e->ns_event : nullptr;
    if (ev) {
        const unsigned flags = ev->modifiers;
        const bool key = ev->type == platform::event_type::key_down;
        if ((flags & shift) && allow_multiple_selection) {
            if (selected_rows.empty()) {
                set_row_selected(row, true, true, true, true);
                return;
            }
            if (key) {
                if (d == direction::previous) {
                    if (!was)
                        set_row_selected(row, true, true, true, true);
                    else
                        set_row_selected(row + 1, false, true, true, true);
                } else if (d == direction::next) {
                    if (!was) {
                        set_row_selected(row, true, true, true, true);
                    } else if (selected_rows.contains(lastx_selected_row)) {
                        set_row_selected(lastx_selected_row, false, true, true, true);
                        // Deselecting the last row has just moved the mark to the highest selected
                        // one, but the moving end here is the top. With 3, 4, 5 selected and 3 the
                        // last, Shift+Down drops 3 and the mark must be 4, not 5.
                        lastx_selected_row = min_selected_row;
                    }
                }
                return;
            }
            if (ev->type != platform::event_type::mouse_down || was) return;
            // Saved before clearing, which resets lastx_selected_row. With the anchor at 3, a
            // Shift click on 6 selects 3 to 6 silently and reports only row 6.
            const long anchor = lastx_selected_row;
            clear_selection(0, true, false);
            for (long r = std::min(anchor, row); r <= std::max(anchor, row); ++r) {
                set_row_selected(r, true, false, false, true);
            }
            notify_selection_changed(row, true, true);
            // Filling the range may have moved the mark to its other end; putting the anchor back
            // lets the next Shift click extend from the same row.
            lastx_selected_row = anchor;
            return;
        }
        if ((flags & ctrl) && allow_multiple_selection &&
            ev->type == platform::event_type::mouse_down) {
            set_row_selected(row, !was, true, true, true);
            return;
        }
    }
    // A plain click on a selected row keeps a multiple selection as it is.
    if (was) return;
    clear_selection(row, false, false);
    set_row_selected(row, true, true, true, true);
}

// Pointer and keys.

platform::point LMNTableView::point_of_event(const LMNEvent& e) const {
    return e.location_in(*scroll_view->scroller);
}

long LMNTableView::row_at_event(const LMNEvent& e) const {
    return long(std::trunc(point_of_event(e).y / row_height));
}

void LMNTableView::mouse_down(const LMNEvent& e) {
    if (!e.ns_event || (e.ns_event->modifiers & alt)) return;
    const double y = point_of_event(e).y;
    // A click exactly on the content's lower edge passes this test but gives row number_of_rows,
    // which select_row_with_event rejects.
    if (y <= scroll_view->content_size.height) {
        select_row_with_event(long(std::trunc(y / row_height)), &e, direction::none);
        return;
    }
    if (!allow_empty_selection) return;
    clear_selection(0, true, true);
    // Follows the separate notifications for the deselected rows and is sent even if none was
    // selected.
    notify_selection_changed(-1, false, false);
}

std::optional<platform::menu> LMNTableView::menu_for_event(const LMNEvent& e) {
    const long row = row_at_event(e);
    // The bottom edge of the content reads as one past the last row.
    if (row < 0 || row >= number_of_rows) return std::nullopt;
    auto d = table_delegatex.lock();
    return d ? d->table_view_menu_for_row(*this, row, e) : std::nullopt;
}

void LMNTableView::right_mouse_up(const LMNEvent& e) {
    const long row = row_at_event(e);
    if (row < 0 || row >= number_of_rows) return;
    notify_right_mouse_up(row, e);
}

bool LMNTableView::key_down(const LMNEvent& e) {
    if (!e.ns_event) return false;
    const auto& ev = *e.ns_event;
    const unsigned mods = ev.modifiers & meaningful_modifiers;
    const std::uint32_t key = ev.keyval;
    // The capital form is accepted because Caps Lock changes the key value without counting as a
    // modifier; Shift itself is excluded.
    if ((key == XK_a || key == XK_A) && (mods & ctrl) && !(mods & (alt | shift))) {
        select_all();
        return true;
    }
    auto go = [&](bool next) {
        long r;
        if (next) {
            r = lastx_selected_row + 1;
            if (r >= number_of_rows) r = number_of_rows - 1;
            // An empty list gives -1 above; this makes it 0, which select_row_with_event then
            // rejects.
            if (r < 0) r = 0;
        } else {
            r = std::max(lastx_selected_row - 1, 0L);
        }
        select_row_with_event(r, &e, next ? direction::next : direction::previous);
        if (!visible_row_indexes(0).contains(r)) scroll_to_row(r, false, true);
        return true;
    };
    const double page = scroll_view->frame().size.height;
    switch (key) {
        case XK_j:
        case XK_J:
            // With a modifier held the letter is reported as unhandled and nothing moves.
            return mods == 0 && go(false);
        case XK_k:
        case XK_K:
            return mods == 0 && go(true);
        case XK_Up:
        case XK_KP_Up:
            return go(false);
        case XK_Down:
        case XK_KP_Down:
            return go(true);
        case XK_Home:
        case XK_KP_Home:
            scroll_view->scroll_to(LMNScrollView::source_program, true, 0, 0);
            return true;
        case XK_End:
        case XK_KP_End:
            // A list shorter than the view would give a negative offset, so it stays at 0.
            scroll_view->scroll_to(LMNScrollView::source_program, true, 0,
                                   std::max(scroll_view->content_size.height - page, 0.0));
            return true;
        case XK_Page_Up:
        case XK_KP_Page_Up:
            scroll_view->scroll_by(LMNScrollView::source_program, nullptr, true, false, 0, -page);
            return true;
        case XK_Page_Down:
        case XK_KP_Page_Down:
            scroll_view->scroll_by(LMNScrollView::source_program, nullptr, true, false, 0, page);
            return true;
        default:
            return false;
    }
}

// Scroll view delegate.

void LMNTableView::scroll_view_scrolled(unsigned source, bool animated, double x, double y) {
    if (auto d = table_delegatex.lock()) d->table_view_scrolled(*this, source, animated, x, y);
    layout_rows(false, false);
}

void LMNTableView::scroll_view_pull_to_refresh() {
    if (auto d = table_delegatex.lock()) d->table_view_pull_to_refresh(*this);
}
