// LMNDragView: a layer the user moves with the mouse, freely or along one
// axis, inside its superlayer unless allowed out; every move is told to the
// block and then to the delegate. Moves never animate.
#pragma once

#include <functional>
#include <memory>

#include "toolkit/layers/lmn_view.h"

enum class lmn_drag { free = 0, vertical = 1, horizontal = 2 };

class LMNDragView;

class LMNDragViewProtocol {
  public:
    virtual ~LMNDragViewProtocol() = default;
    virtual void view_dragged(LMNDragView& view) = 0;
};

class LMNDragView : public LMNView {
  public:
    // Host points (y down) where the drag began and of its last step.
    platform::point my_startDragPoint;
    platform::point my_previousDragPoint;
    lmn_drag drag_type = lmn_drag::free;
    bool canDragOutOfSuperYiew = false;
    std::function<void(LMNDragView&)> dragged_block;
    std::weak_ptr<LMNDragViewProtocol> drag_delegatex;

    bool accepts_drag(const LMNEvent&) override { return true; }
    void begin_drag(const LMNEvent& e) override;
    void mouse_dragged(const LMNEvent& e) override;
    // The origin kept inside the superlayer (lower bounds first, so a view
    // larger than its superlayer ends at a negative origin).
    virtual platform::point constrain_to_superlayer(double x, double y) const;
};
