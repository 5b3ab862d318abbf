// The row layers of a layer table. LMNRowView is the row the table places,
// reuses, numbers and selects; it may carry a swipe background
// (LMNRowActionView) and above it a content layer (LMNCellView), both pinned
// to its edges. The toolkit's classes only hold state and pass hooks on:
// what a row shows is up to the users' subclasses.
#pragma once

#include <any>
#include <memory>
#include <optional>
#include <string>

#include "platform/layer/accessibility.h"
#include "toolkit/layers/lmn_view.h"
#include "toolkit/table/swipe_actions.h"

class LMNTableView;

class LMNBaseRowView : public LMNView {
  public:
    // The table row shown; -1 while a removed row waits to be recycled.
    long row = 0;
    bool selected = false;
    // Weak: the table keeps its row layers, not the other way round.
    std::weak_ptr<LMNTableView> table;
    // The represented object, as the table's delegate gave it.
    std::any object;

    template <class T>
    const T* object_as() const {
        return std::any_cast<T>(&object);
    }

    virtual void set_selected(bool flag) { selected = flag; }
    virtual void build_layers() {}
    virtual void reset_swipe() {}
    // Shows the data of `row` and `object`.
    virtual void fill() {}
    virtual bool is_bulk_swipe(const LMNEvent&) { return false; }
    virtual void show_action(const std::shared_ptr<VKOLMNTableSwipeActions>&) {}
    virtual void show_swipe_state(bool armed, bool toward_left) {}
    virtual void begin_slide_out(bool toward_left) {}
    virtual void swipe_cancelled() {}
    virtual void set_animating(bool) {}
    virtual void swipe_finished() {}
    // What the row is called to assistive technologies: its shown texts.
    virtual std::string accessible_name() const;
};

class LMNRowView;

class LMNCellView : public LMNBaseRowView {
  public:
    std::weak_ptr<LMNRowView> row_view;
};

class LMNRowActionView : public LMNBaseRowView {
  public:
    std::weak_ptr<LMNRowView> row_view;
    row_action_type row_action = row_action_type::none;
    // The actions last shown; the table reads them to decide whether the row
    // may move in a direction, so an override of show_action keeps its argument.
    std::shared_ptr<VKOLMNTableSwipeActions> swipe_actions;

    void show_action(const std::shared_ptr<VKOLMNTableSwipeActions>& actions) override {
        swipe_actions = actions;
    }
};

class LMNRowView : public LMNBaseRowView, public platform::accessible_layer {
  public:
    std::shared_ptr<LMNRowActionView> action_view;
    std::shared_ptr<LMNCellView> cell_view;

    // The row number on the layer and its two sublayers.
    void set_row(long r);
    void set_object(std::any value);
    // "LMNRowView " followed by the object's description and the layer's.
    std::string description() const;

    void set_selected(bool flag) override;
    void build_layers() override;
    void reset_swipe() override;
    void fill() override;
    bool is_bulk_swipe(const LMNEvent& e) override;
    void show_action(const std::shared_ptr<VKOLMNTableSwipeActions>& actions) override;
    void show_swipe_state(bool armed, bool toward_left) override;
    void begin_slide_out(bool toward_left) override;
    void swipe_cancelled() override;
    void set_animating(bool animating) override;
    void swipe_finished() override;
    // A list item named after its cell (or itself, without one) and selected
    // as the row is; none for a removed row.
    std::optional<platform::accessible_description> accessibility() const override;
};

using LMNRowViewPtr = std::shared_ptr<LMNRowView>;
