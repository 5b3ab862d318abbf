// LMNTableView: a vertical list of rows of one height, drawn as row layers
// in a scroll view. Only the rows within 20 of the visible ones have layers;
// layers of rows that leave that window are reused for rows that enter it.
// Everything shown and every selection decision comes from the delegate.
//
// Selection is a set of rows: clicks with Shift ranges and Ctrl toggling,
// Up/Down and J/K moves, Home/End/Page Up/Page Down, Ctrl+A. Rows can be
// swiped sideways (mouse drag or touchpad) to uncover an action, and a live
// list's change batches are applied at once (row count, numbering,
// selection) and then animated, one batch at a time on the main operation
// queue.
//
// Geometry: row r spans y = r × row_height … (r + 1) × row_height in the
// document; a layer's position is its centre. Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Core/logging/log.h"
#include "toolkit/scroll/scroll_view.h"
#include "toolkit/table/row_view.h"
#include "toolkit/table/swipe_actions.h"
#include "toolkit/table/table_batch.h"

using index_set = std::set<long>;

class LMNTableView;

// The table's delegate; every call passes the table first.
class LMNTableViewProtocol {
  public:
    virtual ~LMNTableViewProtocol() = default;
    virtual std::optional<platform::menu> table_view_menu_for_row(LMNTableView&, long row,
                                                                  const LMNEvent&) {
        return std::nullopt;
    }
    virtual void table_view_right_mouse_up(LMNTableView&, long row, const LMNEvent&) {}
    // Told before any selection change when a row in range is clicked or
    // reached by a key; no event for programmatic selection.
    virtual void table_view_clicked_row(LMNTableView&, long row, const LMNEvent*) {}
    // Row -1, false: a click below the last row emptied the selection.
    virtual void table_view_selection_changed(LMNTableView&, long row, bool selected, bool direct) {
    }
    virtual void table_view_rows_selected(LMNTableView&, const std::vector<long>& rows,
                                          bool selected, bool direct) {}
    virtual bool table_view_should_select(LMNTableView&, long row, bool flag) { return true; }
    virtual long table_view_number_of_rows(LMNTableView&) = 0;
    // The layer for a row, ready to fill (usually from dequeue_row_view).
    virtual LMNRowViewPtr table_view_row_view(LMNTableView&, long row) = 0;
    virtual LMNRowViewPtr table_view_make_row_view(LMNTableView&);
    virtual std::shared_ptr<LMNCellView> table_view_make_cell_view(LMNTableView&) {
        return nullptr;
    }
    virtual std::shared_ptr<LMNRowActionView> table_view_make_action_view(LMNTableView&) {
        return nullptr;
    }
    virtual std::shared_ptr<VKOLMNTableSwipeActions> table_view_swipe_actions(
        LMNTableView&, const std::vector<LMNRowViewPtr>&) {
        return std::make_shared<VKOLMNTableSwipeActions>();
    }
    virtual void table_view_did_layout_rows(LMNTableView&, const std::vector<LMNRowViewPtr>&) {}
    virtual VKOLMNTableAnimation table_view_remove_animation(
        LMNTableView&, LMNRowView&, const std::shared_ptr<VKOLMNTableSwipeActions>&) {
        return {};
    }
    virtual void table_view_did_swipe(LMNTableView&, const std::vector<LMNRowViewPtr>& rows,
                                      bool toward_left) {}
    // Rows a change batch inserted near the visible ones are about to come
    // in; a delegate that brings them in itself answers true, otherwise the
    // table drops them into their places.
    virtual bool table_view_animate_inserted_rows(LMNTableView&,
                                                  const std::vector<LMNRowViewPtr>& rows) {
        return false;
    }
    // 0 leaves the row where the swipe left it, 1 returns it, others slide it out.
    virtual std::uint8_t table_view_swipe_outcome(LMNTableView&, LMNRowView&, bool toward_left) {
        return 0;
    }
    virtual void table_view_scrolled(LMNTableView&, unsigned source, bool animated, double x,
                                     double y) {}
    virtual void table_view_pull_to_refresh(LMNTableView&) {}
    // A placed layer is about to be filled for its current row: the delegate
    // gives it that row's object, since rows renumber under it.
    virtual void table_view_will_fill(LMNTableView&, LMNRowView&) {}
};

class LMNTableView : public LMNView,
                     public LMNScrollViewProtocol,
                     public platform::accessible_layer {
  public:
    static constexpr long layout_margin = 20;
    static constexpr long update_margin = 100;
    static constexpr double insert_drop = 20.0;
    static constexpr double update_duration = 0.5;

    std::weak_ptr<LMNTableViewProtocol> table_delegatex;
    const std::shared_ptr<LMNScrollView> scroll_view = LMNView::make<LMNScrollView>();
    std::vector<LMNRowViewPtr> row_views;
    std::vector<LMNRowViewPtr> unused_row_views;
    long min_selected_row = 0;
    long max_selected_row = 0;
    long lastx_selected_row = 0;
    double table_height = 0.0;
    index_set selected_rows;
    long number_of_rows = 0;
    double row_height = 30.0;
    bool allow_multiple_selection = false;
    // What a screen reader calls the list.
    std::string accessibility_label;
    bool allow_empty_selection = true;
    bool use_cells = false;
    platform::point previous_drag_point;
    platform::point start_drag_point;
    bool horizontal_swiping = false;
    std::vector<LMNRowViewPtr> horizontal_swipe_rows;
    bool is_bulk = false;
    index_set bulk_row_numbers;
    bool use_horizontal_swipe = false;
    double horizontal_swipe_enabled_action_limit = 100.0;
    double progressive_swipe = 0.0;

    enum class direction : std::uint8_t { none = 0, next = 1, previous = 2 };

    void init_view() override;
    virtual void setup_table_view();

    // Swipes.
    virtual void swipe_rows(const LMNEvent& e, bool trackpad, double x, double y);
    virtual void end_swipe(double x);
    virtual void run_swipe_action(bool toward_left);
    virtual double rubber_band(double dx) const;
    virtual void trackpad_swipe_changed(const LMNEvent& e);

    virtual void remove_all_row_views();
    // Back to the top, no selection (the delegate is not told), rows laid out anew.
    virtual void reload_data();
    virtual void layout_rows(bool notify, bool refill);
    virtual index_set visible_row_indexes(long margin) const;
    virtual void update_document_size();
    // A pooled or new layer numbered for `row`, showing its selection.
    virtual LMNRowViewPtr dequeue_row_view(long row);
    virtual LMNRowViewPtr create_row_view(long row);
    virtual void scroll_to_row(long row, bool align_top, bool animated);
    virtual void select_row_with_event(long row, const LMNEvent* e, direction d);
    virtual void set_row_selected(long row, bool selected, bool notify, bool record_last,
                                  bool direct);
    virtual void select_all();
    virtual void clear_selection(long except_row, bool all, bool notify);
    virtual void update_selection_bounds();

    // The delegate hooks; the outline answers them from its own delegate.
    virtual long query_number_of_rows();
    virtual LMNRowViewPtr query_row_view(long row);
    virtual LMNRowViewPtr make_row_view(long row);
    virtual void notify_right_mouse_up(long row, const LMNEvent& e);
    virtual void notify_selection_changed(long row, bool selected, bool direct);
    virtual bool query_should_select(long row, bool flag);
    virtual void notify_did_layout_rows(const std::vector<LMNRowViewPtr>& rows);

    // Applies one change batch of the list behind the rows: row count,
    // updated rows refilled, rows and selection renumbered at once; the
    // movement is queued on the main operation queue.
    void apply_batch(const VKOLMNSingleTableUpdater& batch);
    // The first placed layer showing `row`.
    LMNRowViewPtr row_view_at(long row) const;
    // The row under an event's pointer (may be number_of_rows or beyond).
    long row_at_event(const LMNEvent& e) const;
    platform::point point_of_event(const LMNEvent& e) const;
    double row_mid_y(long row) const { return row_height * double(row) + row_height * 0.5; }

    // Event hooks.
    bool accepts_first_responder(const LMNEvent&) override { return true; }
    bool accepts_mouse_down(const LMNEvent&) override { return true; }
    bool accepts_menu(const LMNEvent&) override { return true; }
    bool accepts_keys(const LMNEvent&) override { return true; }
    bool accepts_drag(const LMNEvent&) override { return true; }
    void begin_drag(const LMNEvent& e) override;
    void end_drag(const LMNEvent& e) override;
    void mouse_dragged(const LMNEvent& e) override;
    void mouse_down(const LMNEvent& e) override;
    std::optional<platform::menu> menu_for_event(const LMNEvent& e) override;
    void right_mouse_up(const LMNEvent& e) override;
    bool key_down(const LMNEvent& e) override;
    void bounds_changed() override;

    // Scroll view delegate.
    void scroll_view_scrolled(unsigned source, bool animated, double x, double y) override;
    void scroll_view_pull_to_refresh() override;
    void scroll_view_swipe_began(const LMNEvent& e) override;
    void scroll_view_swipe_changed(const LMNEvent& e) override;
    void scroll_view_swipe_ended(const LMNEvent& e) override;

    // The animation of one applied batch; run by the main operation queue.
    // `done` runs when the movement has ended.
    struct pending_animation {
        std::vector<LMNRowViewPtr> removed;
        std::vector<LMNRowViewPtr> inserted;
    };
    void animate_batch(const pending_animation& p, std::function<void()> done);
    // A list of its rows in view.
    std::optional<platform::accessible_description> accessibility() const override;

  protected:
    // Places a layer into the document (attaching steps) when it is not there.
    void attach_row_view(const LMNRowViewPtr& layer);
    // The delegate's object for the layer's row, then the layer's fill.
    void fill_row(LMNRowView& layer);
    void detach_row_view(LMNRowView& layer);
    // Puts the placed row layers of the document in row order, larger rows on top.
    void order_row_layers();

  private:
    std::shared_ptr<LMNTableView> self();
    void back_to_top();
    void settle_cell(LMNRowView& layer);
    // The layers in view at the last layout. Held weakly and compared by
    // owner, so a freed layer never passes for a new one at its address.
    std::set<std::weak_ptr<LMNRowView>, std::owner_less<>> in_view_;
};

// Removes the first element identical to `item` (identity, not equality);
// when none is, removes nothing and logs "cannot find " and the description.
template <class T>
bool remove_object(std::vector<std::shared_ptr<T>>& list, const T* item,
                   const std::string& description) {
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->get() == item) {
            list.erase(it);
            return true;
        }
    }
    log_verbose("cannot find " + description);
    return false;
}
