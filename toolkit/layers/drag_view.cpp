/*
 * Turns mouse locations into frame moves: begin_drag stores a starting point, and each
 * mouse_dragged adds the distance from the last point to the frame origin, corrects it in
 * constrain_to_superlayer and then tells the listeners. begin_drag has to come first, since the
 * first step is measured from the point it stores.
 */
#include "toolkit/layers/drag_view.h"

#include "platform/layer/transaction.h"

void LMNDragView::begin_drag(const LMNEvent& e) {
    my_is_dragging = true;
    auto p = e.ns_event ? e.ns_event->location : platform::point{};
    my_startDragPoint = p;
    my_previousDragPoint = p;
}

void LMNDragView::mouse_dragged(const LMNEvent& e) {
    // A call without an input event counts as no movement, yet the listeners are still told.
    auto p = e.ns_event ? e.ns_event->location : my_previousDragPoint;
    // Host points grow downwards like layer points, so both deltas carry over.
    double dx = p.x - my_previousDragPoint.x;
    double dy = p.y - my_previousDragPoint.y;
    my_previousDragPoint = p;
    if (drag_type == lmn_drag::vertical) dx = 0.0;
    if (drag_type == lmn_drag::horizontal) dy = 0.0;
    auto f = frame();
    {
        platform::transaction t;
        t.set_disable_actions(true);
        auto origin = constrain_to_superlayer(f.origin.x + dx, f.origin.y + dy);
        set_frame({origin, f.size});
    }
    if (dragged_block) dragged_block(*this);
    if (auto delegate = drag_delegatex.lock()) delegate->view_dragged(*this);
}

platform::point LMNDragView::constrain_to_superlayer(double x, double y) const {
    if (canDragOutOfSuperYiew) return {x, y};
    if (x < 0.0) x = 0.0;
    if (y < 0.0) y = 0.0;
    const auto* super = superlayer();
    if (!super) return {x, y};
    auto sf = super->frame();
    auto f = frame();
    // A view 30 high in a superlayer 100 high stops at y = 70.
    if (sf.height() - f.height() < y) y = sf.height() - f.height();
    if (sf.width() - f.width() < x) x = sf.width() - f.width();
    return {x, y};
}
