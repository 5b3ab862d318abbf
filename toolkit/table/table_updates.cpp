// Change batches of the list behind a table. The row count, the numbering
// of every placed layer and the selection follow the batch at once, whatever
// part of the list it touches, so the selection always names the rows the
// user chose. Only the movement is deferred: one animation per batch on the
// main operation queue, which runs them strictly one after another for every
// table, each holding its slot until its animation has ended.
#include <algorithm>
#include <cmath>
#include <map>

#include "Core/operations/base_operation.h"
#include "platform/layer/layer_host.h"
#include "platform/layer/transaction.h"
#include "toolkit/table/table_view.h"

namespace {

// Old rows to new rows for one batch: deleted and moved rows leave at their
// old rows, then inserted and moved rows come in at their new rows.
class renumbering {
  public:
    explicit renumbering(const VKOLMNSingleTableUpdater& b) {
        for (const auto& o : b.to_delete) deleted_.insert(o.index_path.item);
        for (const auto& o : b.to_insert) inserted_.insert(o.index_path.item);
        for (const auto& o : b.to_move) {
            // A move without a target counts neither as leaving nor as arriving; its row is
            // renumbered like an untouched one.
            if (!o.to_index_path) continue;
            moves_[o.index_path.item] = o.to_index_path->item;
        }
        gone_.assign(deleted_.begin(), deleted_.end());
        came_.assign(inserted_.begin(), inserted_.end());
        for (auto [from, to] : moves_) {
            gone_.push_back(from);
            came_.push_back(to);
        }
        std::sort(gone_.begin(), gone_.end());
        // A row listed both as deleted and as moved must count once, or the rows after it would
        // shift twice. The binary search and the early break below also need sorted lists.
        gone_.erase(std::unique(gone_.begin(), gone_.end()), gone_.end());
        std::sort(came_.begin(), came_.end());
        came_.erase(std::unique(came_.begin(), came_.end()), came_.end());
    }

    bool empty() const { return gone_.empty() && came_.empty(); }
    const index_set& deleted() const { return deleted_; }
    const index_set& inserted() const { return inserted_; }
    long came_count() const { return long(came_.size()); }

    // Subtracts the leaving rows that lie before r: with rows 1 and 3 gone, row 5 becomes 3.
    long after_delete(long r) const {
        return r - long(std::lower_bound(gone_.begin(), gone_.end(), r) - gone_.begin());
    }
    // The number of rows that land at or before the row's new place.
    long after_insert(long r) const {
        // Arrivals are in final numbering, so each is compared with the row as shifted so far.
        // With arrivals at 0 and 3, row 1 becomes 2, while row 2 first shifts to 3, meets the
        // second arrival and becomes 4.
        long k = 0;
        for (long p : came_) {
            if (p > r + k) break;
            ++k;
        }
        return r + k;
    }
    // None for a deleted row.
    std::optional<long> map(long r) const {
        // Deletion is tested first, so it wins over a move of the same row. For other rows the
        // gaps must close before arrivals are counted, as arrivals refer to the new list.
        if (deleted_.contains(r)) return std::nullopt;
        if (auto it = moves_.find(r); it != moves_.end()) return it->second;
        return after_insert(after_delete(r));
    }

  private:
    index_set deleted_, inserted_;
    std::map<long, long> moves_;
    std::vector<long> gone_, came_;
};

// The row chosen when deletions empty the selection: the row that now holds
// the last selected index, the row after a deleted block, or the one above
// at the end of the list.
long chosen_row(long saved, const index_set& removed) {
    const long n = long(removed.size());
    // For a single deletion the index stays: once row 5 has gone, row 5 is the row that followed
    // it.
    if (n < 2 || saved <= 0 || removed.empty()) return saved;
    // Walks up from the last selected row. With 3, 4 and 5 removed and saved 5, the second step
    // reaches k = n - 2 and returns 3, where old row 6 now is. The last test stops the walk at row
    // 0.
    for (long r = saved, k = 0;; --r, ++k) {
        if (!removed.contains(r)) return r;
        if (k == n - 2) return saved - n + 1;
        if (k >= saved) return 0;
    }
}

// Holds one batch's movement until its turn in the queue. Numbering and selection are already done
// by then, so running it changes what is seen, not which rows are chosen.
class VKOLumenAnimateOperation : public VKOBaseOperation {
  public:
    std::weak_ptr<LMNTableView> table_view;
    std::optional<VKOLMNSingleTableUpdater> updater;
    LMNTableView::pending_animation movement;

    void execute() override {
        auto table = table_view.lock();
        // The operation must finish even when there is nothing to animate, or the operations
        // queued behind it would wait forever.
        if (!table || !updater) {
            finish_op({}, nullptr, true);
            return;
        }
        // The callback keeps the operation alive until the animation reports its end.
        auto self = std::static_pointer_cast<VKOLumenAnimateOperation>(shared_from_this());
        table->animate_batch(movement, [self] { self->finish_op({}, nullptr, true); });
        // Lets go of the layers once animate_batch has copied those it needs into its own
        // closures.
        movement = {};
    }
};

// The tolerance keeps rounding in the coordinates from counting as a displacement.
bool at_slot(const LMNTableView& t, const LMNRowView& l) {
    return std::abs(l.position().y - t.row_mid_y(l.row)) < 0.01;
}

}  // namespace

void LMNTableView::apply_batch(const VKOLMNSingleTableUpdater& batch) {
    number_of_rows = query_number_of_rows();
    update_document_size();
    const renumbering map(batch);
    index_set reloads;
    // Reloads arrive with old row numbers and must be translated before use; a reload of a deleted
    // row is dropped.
    for (const auto& o : batch.to_reload) {
        if (auto r = map.map(o.index_path.item)) reloads.insert(*r);
    }
    // Runs last in a batch that changes rows, because it finds layers by their new numbers.
    auto refill = [&] {
        if (reloads.empty()) return;
        for (const auto& l : row_views) {
            if (l->row >= 0 && reloads.contains(l->row)) fill_row(*l);
        }
    };
    if (map.empty()) {
        refill();
        return;
    }
    auto delegate = table_delegatex.lock();
    // A batch made up of moves alone is placed at once, without animation.
    const bool animate = delegate && !(map.deleted().empty() && map.inserted().empty());
    pending_animation movement;
    {
        platform::transaction t;
        t.set_disable_actions(true);
        update_selection_bounds();
        // Read before selected_rows is translated, since chosen_row works with the old numbering.
        const long saved = max_selected_row;
        const auto near = visible_row_indexes(update_margin);
        for (const auto& l : row_views) {
            if (l->row < 0) continue;
            if (auto r = map.map(l->row)) {
                if (*r != l->row) l->set_row(*r);
                continue;
            }
            // Visibility has to be tested before -1 overwrites the old row number.
            const bool seen = near.contains(l->row);
            l->set_row(-1);
            if (animate && seen) movement.removed.push_back(l);
        }
        index_set now_selected;
        for (long r : selected_rows) {
            if (auto n = map.map(r)) now_selected.insert(*n);
        }
        selected_rows = std::move(now_selected);
        std::optional<long> choice;
        if (!map.deleted().empty() && selected_rows.empty() && number_of_rows > 0) {
            long c = chosen_row(saved, map.deleted());
            // The row count already includes arrivals, so they are taken off to match chosen_row's
            // numbering. For ten rows with row 9 deleted and one inserted at 0, remaining is 9; c
            // goes from 9 to 8, and after_insert makes it 9, again the last row.
            const long remaining = number_of_rows - map.came_count();
            if (c >= remaining) --c;
            if (c >= remaining || c < 0) c = 0;
            choice = map.after_insert(c);
        }
        const auto window = visible_row_indexes(layout_margin);
        unused_row_views.clear();
        for (const auto& l : row_views) {
            // Layers waiting to slide out also carry -1, but must not be offered for reuse before
            // their animation.
            const bool sliding = std::find(movement.removed.begin(), movement.removed.end(), l) !=
                                 movement.removed.end();
            if (!sliding && !window.contains(l->row)) unused_row_views.push_back(l);
        }
        const double w = frame().size.width;
        for (long r : map.inserted()) {
            if (!window.contains(r)) continue;
            auto layer = query_row_view(r);
            layer->set_row(r);
            // An animated newcomer starts off its slot by insert_drop. That displacement is how
            // animate_batch later recognises that it still has to move.
            layer->set_position({w * 0.5, row_mid_y(r) - (animate ? insert_drop : 0.0)});
            layer->set_bounds({0, 0, w, row_height});
            row_views.push_back(layer);
            attach_row_view(layer);
            fill_row(*layer);
            if (animate) movement.inserted.push_back(layer);
        }
        for (const auto& l : row_views) {
            if (l->row < 0) continue;
            if (l->selected != selected_rows.contains(l->row)) l->set_selected(!l->selected);
            // Rows that will not glide go to their places now.
            if ((!animate || !near.contains(l->row)) && !at_slot(*this, *l)) {
                l->set_position({w * 0.5, row_mid_y(l->row)});
            }
        }
        // The bounds must describe the translated selection before a replacement row is selected.
        update_selection_bounds();
        if (choice) set_row_selected(*choice, true, true, true, false);
        if (!movement.inserted.empty()) order_row_layers();
        refill();
    }
    if (!animate) {
        layout_rows(false, false);
        return;
    }
    // Further batches may be applied before this operation runs, so animate_batch checks the
    // layers' state again instead of relying on what is recorded here.
    auto op = std::make_shared<VKOLumenAnimateOperation>();
    op->table_view = self();
    op->updater = batch;
    op->movement = std::move(movement);
    platform::main_operation_queue().add_operation(op);
}

void LMNTableView::order_row_layers() {
    auto& doc = *scroll_view->document;
    std::vector<LMNRowViewPtr> placed;
    for (const auto& sub : doc.sublayers()) {
        auto l = std::dynamic_pointer_cast<LMNRowView>(sub);
        if (l && l->row >= 0) placed.push_back(l);
    }
    auto by_row = [](const LMNRowViewPtr& a, const LMNRowViewPtr& b) { return a->row < b->row; };
    // Leaves the layer tree untouched when the order already holds.
    if (std::is_sorted(placed.begin(), placed.end(), by_row)) return;
    std::stable_sort(placed.begin(), placed.end(), by_row);
    // Adding the layers again in row order relies on add_sublayer moving a layer that is already
    // present to the end.
    for (const auto& l : placed) doc.add_sublayer(l);
}

void LMNTableView::animate_batch(const pending_animation& p, std::function<void()> done) {
    auto d = table_delegatex.lock();
    std::vector<LMNRowViewPtr> removed;
    for (const auto& l : p.removed) {
        // A layer recorded as removed may have been given a new row while the operation waited; it
        // must then not slide out.
        if (l->row == -1) removed.push_back(l);
    }
    std::vector<LMNRowViewPtr> inserted, moved;
    const auto near = visible_row_indexes(update_margin);
    for (const auto& l : row_views) {
        // What moves is judged by present positions, not by the batch, so displacements from
        // several batches are settled together.
        if (l->row < 0 || at_slot(*this, *l) || !near.contains(l->row)) continue;
        const bool is_new = std::find(p.inserted.begin(), p.inserted.end(), l) != p.inserted.end();
        (is_new ? inserted : moved).push_back(l);
    }
    auto by_row = [](const LMNRowViewPtr& a, const LMNRowViewPtr& b) { return a->row < b->row; };
    std::sort(moved.begin(), moved.end(), by_row);
    // With nothing to move, done is called at once to free the queue slot. Each way out of this
    // function has to lead to done.
    if (!d || (removed.empty() && inserted.empty() && moved.empty())) {
        layout_rows(false, false);
        done();
        return;
    }
    std::vector<LMNRowViewPtr> slide_out;
    std::vector<std::pair<LMNRowViewPtr, bool>> swipe_out;
    {
        platform::transaction t;
        t.set_disable_actions(true);
        auto actions = d->table_view_swipe_actions(*this, removed);
        for (const auto& l : removed) {
            auto how = d->table_view_remove_animation(*this, *l, actions);
            if (!how.should_animate) continue;
            // Without a background there is nothing to uncover, so the whole row slides instead of
            // its cell.
            if (!how.should_animate_cell || !l->action_view) {
                slide_out.push_back(l);
                continue;
            }
            // Actions, armed state and slide start go out in separate passes, so both parts have
            // the actions before either hears of the state. The cell may be null, hence the
            // checks.
            for (LMNBaseRowView* part : {static_cast<LMNBaseRowView*>(l->cell_view.get()),
                                         static_cast<LMNBaseRowView*>(l->action_view.get())}) {
                if (part) part->show_action(how.swipe_animations);
            }
            for (LMNBaseRowView* part : {static_cast<LMNBaseRowView*>(l->cell_view.get()),
                                         static_cast<LMNBaseRowView*>(l->action_view.get())}) {
                if (part) part->show_swipe_state(true, how.toward_left);
            }
            for (LMNBaseRowView* part : {static_cast<LMNBaseRowView*>(l->cell_view.get()),
                                         static_cast<LMNBaseRowView*>(l->action_view.get())}) {
                if (part) part->begin_slide_out(how.toward_left);
            }
            swipe_out.emplace_back(l, how.toward_left);
        }
    }
    std::vector<LMNRowViewPtr> animating = removed;
    animating.insert(animating.end(), slide_out.begin(), slide_out.end());
    for (const auto& [l, left] : swipe_out) animating.push_back(l);
    animating.insert(animating.end(), moved.begin(), moved.end());
    std::weak_ptr<LMNTableView> weak = self();
    // The start may be put off to the next frame, by which time the table or the delegate can be
    // gone.
    std::weak_ptr<LMNTableViewProtocol> weak_delegate = d;
    auto start = [weak, weak_delegate, animating, slide_out, swipe_out, inserted, moved, done] {
        auto table = weak.lock();
        if (!table) {
            done();
            return;
        }
        platform::transaction t;
        t.set_duration(update_duration);
        t.set_completion([weak, animating, done] {
            for (const auto& l : animating) l->set_animating(false);
            // The layout is settled before done lets the next operation start, so that one
            // measures displacements from final positions.
            if (auto table = weak.lock()) table->layout_rows(false, false);
            done();
        });
        for (const auto& l : animating) l->set_animating(true);
        const double w = table->frame().size.width;
        {
            platform::transaction slide;
            // Half a width left of zero is just out of sight: at width 400 the centre goes to -200
            // and the right edge to 0.
            for (const auto& l : slide_out) l->set_position({w * -0.5, l->position().y});
            for (const auto& [l, left] : swipe_out) {
                if (!l->cell_view) continue;
                const double x = left ? w * -2.0 : w * 2.0;
                platform::transaction cell;
                // Once the cell has left, the row with its background jumps after it without
                // animation, so the uncovered background does not glide across.
                cell.set_completion([l, x] {
                    if (l->action_view) l->action_view->swipe_finished();
                    platform::transaction quiet;
                    quiet.set_disable_actions(true);
                    l->set_position({x, l->position().y});
                });
                l->cell_view->set_position({x, l->cell_view->position().y});
            }
        }
        {
            platform::transaction drop;
            auto delegate = weak_delegate.lock();
            // A delegate that returns true has taken over the movement of the inserted rows; the
            // layout in the completion still puts them in place.
            if (inserted.empty() || !delegate ||
                !delegate->table_view_animate_inserted_rows(*table, inserted)) {
                for (const auto& l : inserted)
                    l->set_position({l->position().x, table->row_mid_y(l->row)});
            }
            for (const auto& l : moved)
                l->set_position({l->position().x, table->row_mid_y(l->row)});
        }
    };
    // Waiting a frame lets the starting positions take effect before the movement begins. Without
    // a host there is no frame to wait for.
    if (auto* h = host()) {
        h->after_next_frame(std::move(start));
    } else {
        start();
    }
}
