/*
 * Keeps a tree as two flat lists: full_nodes holds the nodes depth first, and visible_nodes is the
 * part not hidden by a folded ancestor, so that a table row is an index into it. reload_data
 * rebuilds both from the delegate before the table reloads. A toggle runs expand_internal or
 * collapse_internal inside a transaction, which renumbers and moves the existing row layers, and
 * layout_rows follows on completion. The query and notify methods pass the table's calls on to the
 * delegate, with defaults when it is gone.
 */
#include "toolkit/table/outline_view.h"

#include <cstdio>

#include "Core/logging/log.h"
#include "platform/layer/transaction.h"

std::string LMNTreeItem::description() const {
    return std::string("LMNTreeItem ") + (object.has_value() ? object.type().name() : "none");
}

// The node's own flag plays no part, as it only affects what lies below. The root has no parent
// and so is never a row.
bool LMNTreeItem::visible() const {
    for (auto p = parent.lock(); p; p = p->parent.lock()) {
        if (!p->expanded) return false;
    }
    return !parent.expired();
}

LMNRowViewPtr LMNOutlineViewProtocol::outline_row_view(LMNOutlineView& o, long row) {
    return o.dequeue_row_view(row);
}

std::shared_ptr<LMNTreeItem> LMNOutlineView::make_root() {
    auto r = std::make_shared<LMNTreeItem>();
    r->root = true;
    return r;
}

// Filtering keeps the depth-first order, so the visible descendants of a node directly follow it;
// visible_descendants relies on that.
void LMNOutlineView::recompute_visible() {
    visible_nodes.clear();
    for (const auto& n : full_nodes) {
        if (n->visible()) visible_nodes.push_back(n);
    }
    number_of_rows = long(visible_nodes.size());
}

// Without a delegate the old tree stays. Otherwise the nodes are new and start expanded, so
// earlier folds are lost.
void LMNOutlineView::rebuild_tree() {
    if (outline_delegatex.expired()) return;
    root = make_root();
    full_nodes.clear();
    build_children(root);
    recompute_visible();
}

// Each node is appended before its own children. A root with A (children a1, a2) and B gives A,
// a1, a2, B with indents 1, 2, 2, 1. The recursion ends only where the delegate reports no
// children.
void LMNOutlineView::build_children(const std::shared_ptr<LMNTreeItem>& item) {
    auto d = outline_delegatex.lock();
    if (!d) return;
    // A negative count reads as no children.
    const long n = std::max(0L, d->outline_number_of_children(*this, item->object));
    if (!item->root) item->collapsable = d->outline_is_collapsable(*this, item->object);
    for (long k = 0; k < n; ++k) {
        auto node = std::make_shared<LMNTreeItem>();
        node->object = d->outline_child(*this, k, item->object);
        item->my_childrens.push_back(node);
        node->parent = item;
        node->indent = item->indent + 1;
        full_nodes.push_back(node);
        build_children(node);
    }
}

long LMNOutlineView::query_number_of_rows() {
    return long(visible_nodes.size());
}

LMNRowViewPtr LMNOutlineView::query_row_view(long row) {
    auto d = outline_delegatex.lock();
    return d ? d->outline_row_view(*this, row) : LMNView::make<LMNRowView>();
}

LMNRowViewPtr LMNOutlineView::make_row_view(long row) {
    auto d = outline_delegatex.lock();
    if (!d) return LMNView::make<LMNOutlineRowView>();
    return d->outline_make_row_view(*this, row);
}

void LMNOutlineView::notify_right_mouse_up(long row, const LMNEvent& e) {
    if (auto d = outline_delegatex.lock()) d->outline_right_mouse_up(*this, row, e);
}

void LMNOutlineView::notify_selection_changed(long row, bool selected, bool direct) {
    if (auto d = outline_delegatex.lock())
        d->outline_selection_changed(*this, row, selected, direct);
}

bool LMNOutlineView::query_should_select(long row, bool flag) {
    auto d = outline_delegatex.lock();
    return !d || d->outline_should_select(*this, row, flag);
}

void LMNOutlineView::notify_did_layout_rows(const std::vector<LMNRowViewPtr>& rows) {
    if (auto d = outline_delegatex.lock()) d->outline_did_layout_rows(*this, rows);
}

void LMNOutlineView::reload_data() {
    rebuild_tree();
    LMNTableView::reload_data();
}

void LMNOutlineView::select_row_with_event(long row, const LMNEvent*, direction) {
    if (row < 0 || row >= long(visible_nodes.size())) return;
    log_verbose("ttx " + visible_nodes[std::size_t(row)]->description());
    // Selection comes first because the fold below renumbers the rows.
    LMNTableView::select_row_with_event(row, nullptr, direction::none);
    toggle_row(row);
}

void LMNOutlineView::toggle_row(long row) {
    if (row < 0 || row >= long(visible_nodes.size())) return;
    const auto& node = visible_nodes[std::size_t(row)];
    if (!node->collapsable) return;
    const auto window = visible_row_indexes(update_margin);
    // Spare layers are chosen by the window as it is before the fold, so a layer inside it isn't
    // offered for reuse.
    unused_row_views.clear();
    for (const auto& l : row_views) {
        if (!window.contains(l->row)) unused_row_views.push_back(l);
    }
    if (node->expanded) {
        collapse(row);
    } else {
        expand(row);
    }
}

void LMNOutlineView::fold(const std::function<void()>& body) {
    platform::transaction t;
    t.set_disable_actions(true);
    // Held weakly, so a pending completion doesn't keep the table alive.
    std::weak_ptr<LMNTableView> weak = std::static_pointer_cast<LMNTableView>(shared_from_this());
    t.set_completion([weak] {
        if (auto table = weak.lock()) table->layout_rows(false, false);
    });
    body();
}

void LMNOutlineView::collapse(long row) {
    fold([&] { collapse_internal(row); });
}

void LMNOutlineView::expand(long row) {
    fold([&] { expand_internal(row); });
}

void LMNOutlineView::place(LMNRowView& layer, long row) {
    layer.set_position({layer.position().x, row_mid_y(row)});
}

// Counts up to the first row that isn't indented deeper: indents 1, 2, 3, 2, 1 give 3 for row 0.
// The subtree must be in visible_nodes at the time, so an unfold calls this after
// recompute_visible and a fold before it. The callers check the range of `row`.
long LMNOutlineView::visible_descendants(long row) const {
    const int indent = visible_nodes[std::size_t(row)]->indent;
    long n = 0;
    for (auto r = std::size_t(row) + 1; r < visible_nodes.size(); ++r, ++n) {
        if (visible_nodes[r]->indent <= indent) break;
    }
    return n;
}

// Expects a folded node, since all n rows found under it are treated as new. Folded nodes deeper
// down stay folded, and their children aren't counted.
void LMNOutlineView::expand_internal(long row) {
    log_verbose("expand_internal " + std::to_string(row));
    if (row < 0 || row >= long(visible_nodes.size())) return;
    auto node = visible_nodes[std::size_t(row)];
    node->expanded = true;
    if (node->my_childrens.empty()) return;
    const long old_count = long(visible_nodes.size());
    recompute_visible();
    const long n = visible_descendants(row);
    std::vector<LMNRowViewPtr> following;
    for (const auto& l : row_views) {
        if (l->row > row && l->row < old_count) following.push_back(l);
    }
    // Makes room for the new numbers first: unfolding row 2 with n = 3 turns layer 3 into 6, and
    // rows 3 to 5 go to the new layers.
    for (const auto& l : following) l->set_row(l->row + n);
    const double w = frame().size.width;
    std::vector<LMNRowViewPtr> fresh;
    for (long r = row + 1; r <= row + n; ++r) {
        auto layer = query_row_view(r);
        layer->set_row(r);
        fill_row(*layer);
        layer->set_opacity(0);
        layer->set_bounds({0, 0, w, row_height});
        // The new layer starts transparent on the unfolded row and gets its own place and full
        // opacity at the end.
        layer->set_position({w * 0.5, row_mid_y(row)});
        // A reused layer may already be in row_views and must not be listed twice.
        if (std::find(row_views.begin(), row_views.end(), layer) == row_views.end())
            row_views.push_back(layer);
        attach_row_view(layer);
        fresh.push_back(layer);
    }
    number_of_rows = long(visible_nodes.size());
    update_document_size();
    for (const auto& l : following) place(*l, l->row);
    for (const auto& l : fresh) {
        place(*l, l->row);
        l->set_opacity(1);
    }
}

void LMNOutlineView::collapse_internal(long row) {
    if (row < 0 || row >= long(visible_nodes.size())) return;
    auto node = visible_nodes[std::size_t(row)];
    const long n = visible_descendants(row);
    node->expanded = false;
    if (n == 0) return;
    std::vector<LMNRowViewPtr> removed, following;
    for (const auto& l : row_views) {
        if (l->row > row && l->row <= row + n) {
            removed.push_back(l);
        } else if (l->row > row + n) {
            following.push_back(l);
        }
    }
    // With row 2 and n = 3, layers 3 to 5 are removed and layer 6 becomes 3.
    for (const auto& l : following) l->set_row(l->row - n);
    recompute_visible();
    for (const auto& l : following) place(*l, l->row);
    update_document_size();
    for (const auto& l : removed) {
        // The layer stays in row_views; -1 keeps it out of the row comparisons in later folds and
        // unfolds.
        l->set_row(-1);
        l->set_opacity(0);
        place(*l, row);
    }
}
