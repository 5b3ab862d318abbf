// LMNScrollView: shows a larger content layer (`document`) through a clipping
// layer (`scroller`) whose bounds origin is the scroll offset. It scrolls on
// wheel and touchpad events, on drags of its two knobs and on requests of
// its owners; it can rubber-band above the top for pull to refresh and hands
// horizontal touchpad swipes to its delegate.
//
// Scroll source codes: 0 wheel or touchpad, 1 knob drag, 2 programmatic,
// 3 the view grew so that the content no longer overflows.
//
// A wheel step moves 12 points, a touchpad moves by its own distance; Shift
// turns the wheel sideways when the content is wider than the view.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "toolkit/layers/drag_view.h"
#include "toolkit/layers/lmn_view.h"

class LMNScrollerView : public LMNView {};
class LMNDocumentView : public LMNView {};
class LMNKnobView : public LMNDragView {};

enum class knob_visibility : std::uint8_t { all = 0, horizontal = 1, vertical = 2, none = 3 };

class LMNScrollViewProtocol {
  public:
    virtual ~LMNScrollViewProtocol() = default;
    virtual void scroll_view_scrolled(unsigned source, bool animated, double x, double y) {}
    virtual void scroll_view_pull_to_refresh() {}
    virtual void scroll_view_swipe_began(const LMNEvent&) {}
    virtual void scroll_view_swipe_changed(const LMNEvent&) {}
    virtual void scroll_view_swipe_ended(const LMNEvent&) {}
};

class LMNScrollView : public LMNView, public LMNDragViewProtocol {
  public:
    static constexpr unsigned source_wheel = 0;
    static constexpr unsigned source_knob = 1;
    static constexpr unsigned source_program = 2;
    static constexpr unsigned source_resize = 3;

    const std::shared_ptr<LMNScrollerView> scroller = LMNView::make<LMNScrollerView>();
    const std::shared_ptr<LMNDocumentView> document = LMNView::make<LMNDocumentView>();
    const std::shared_ptr<LMNKnobView> vertical_knob = LMNView::make<LMNKnobView>();
    const std::shared_ptr<LMNKnobView> horizontal_knob = LMNView::make<LMNKnobView>();
    bool scroll_enabled = true;
    bool trackpad_swipe_enabled = false;
    bool enable_pull_to_refresh = false;
    double span_vertical_pull_to_refresh = 100.0;
    std::weak_ptr<LMNScrollViewProtocol> scroll_delegatex;
    double span_vertical_knob_from_right = 1.0;
    ::knob_visibility knob_visibility = ::knob_visibility::all;
    platform::size content_size;
    bool horizontal_trackpad = false;
    bool ending_pull_to_refresh = false;

    void init_view() override;
    virtual void install_pull_to_refresh_view(const LMNViewPtr& view);
    virtual void setup_scroll_view();
    // The offset and visible size, a pull above the top read as 0.
    virtual platform::rect visible_rect() const;
    virtual void end_scrolling();
    virtual void finish_pull_to_refresh();

    void scroll_to(unsigned source, bool animated, double x, double y);
    void scroll_by(unsigned source, const LMNEvent* event, bool animated, bool gesture, double dx,
                   double dy);
    // Moves the offset without clamping, knobs or a transaction of its own.
    void scroll_to_origin(unsigned source, bool animated, double x, double y);
    // The clamped, floored origin; none when it equals the current offset.
    std::optional<platform::point> clamp_origin(double x, double y) const;
    void layout_knobs();
    void update_knob_visibility();
    // Appends past the end (returning the last index, no fitting), else inserts.
    std::uint32_t insert_document_view(const LMNViewPtr& view, std::uint32_t index, bool fit);
    void fit_document_to_content();
    // The offset a knob's place stands for (the offset stays on an axis where
    // the view is no longer than the knob).
    platform::point origin_from_knob(const LMNKnobView& knob) const;
    // The scroller's bounds origin, non-finite components read as 0.
    platform::point offset() const;
    double vertical_overflow() const;
    double horizontal_overflow() const;

    bool accepts_scroll_wheel(const LMNEvent& e) override;
    void scroll_wheel(const LMNEvent& e) override;
    void bounds_changed() override;
    void view_dragged(LMNDragView& view) override;

  private:
    void attach_part(const LMNViewPtr& parent, const LMNViewPtr& part);
    std::uint64_t end_scrolling_generation_ = 0;
};
