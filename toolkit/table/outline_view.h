// LMNOutlineView: a layer table showing a tree. The delegate supplies the
// items level by level; a node shows as a row when every node above it is
// expanded. Selecting a collapsable row folds or unfolds it: the rows of its
// visible subtree slide under it or out from under it, the rows below move
// by as many rows, and the table lays the visible rows out again.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "toolkit/table/table_view.h"

class LMNTreeItem {
  public:
    bool root = false;
    bool expanded = true;
    bool collapsable = false;
    int indent = 0;
    std::weak_ptr<LMNTreeItem> parent;
    std::vector<std::shared_ptr<LMNTreeItem>> my_childrens;
    std::any object;

    std::string description() const;
    // Shown as a row: every node above it up to the root is expanded.
    bool visible() const;
};

class LMNOutlineRowView : public LMNRowView {};

class LMNOutlineView;

class LMNOutlineViewProtocol {
  public:
    virtual ~LMNOutlineViewProtocol() = default;
    // An empty item stands for the root.
    virtual long outline_number_of_children(LMNOutlineView&, const std::any& item) = 0;
    virtual std::any outline_child(LMNOutlineView&, long index, const std::any& item) = 0;
    virtual bool outline_is_collapsable(LMNOutlineView&, const std::any& item) { return false; }
    virtual void outline_selection_changed(LMNOutlineView&, long row, bool selected, bool direct) {}
    virtual bool outline_should_select(LMNOutlineView&, long row, bool flag) { return true; }
    virtual LMNRowViewPtr outline_row_view(LMNOutlineView& o, long row);
    virtual void outline_right_mouse_up(LMNOutlineView&, long row, const LMNEvent&) {}
    virtual std::shared_ptr<LMNOutlineRowView> outline_make_row_view(LMNOutlineView&, long row) {
        return LMNView::make<LMNOutlineRowView>();
    }
    virtual void outline_did_layout_rows(LMNOutlineView&, const std::vector<LMNRowViewPtr>& rows) {}
};

class LMNOutlineView : public LMNTableView {
  public:
    std::weak_ptr<LMNOutlineViewProtocol> outline_delegatex;
    std::shared_ptr<LMNTreeItem> root = make_root();
    std::vector<std::shared_ptr<LMNTreeItem>> full_nodes;
    std::vector<std::shared_ptr<LMNTreeItem>> visible_nodes;

    virtual void toggle_row(long row);
    virtual void rebuild_tree();
    virtual void collapse(long row);
    virtual void collapse_internal(long row);
    virtual void expand(long row);
    virtual void expand_internal(long row);
    void build_children(const std::shared_ptr<LMNTreeItem>& item);

    long query_number_of_rows() override;
    LMNRowViewPtr query_row_view(long row) override;
    LMNRowViewPtr make_row_view(long row) override;
    void notify_right_mouse_up(long row, const LMNEvent& e) override;
    void notify_selection_changed(long row, bool selected, bool direct) override;
    bool query_should_select(long row, bool flag) override;
    void notify_did_layout_rows(const std::vector<LMNRowViewPtr>& rows) override;
    void reload_data() override;
    void select_row_with_event(long row, const LMNEvent* e, direction d) override;

  private:
    static std::shared_ptr<LMNTreeItem> make_root();
    void recompute_visible();
    // Runs a fold or unfold without implicit animation, then lays the rows out.
    void fold(const std::function<void()>& body);
    void place(LMNRowView& layer, long row);
    // The row of every visible node below `row` whose ancestor it is.
    long visible_descendants(long row) const;
};
