// The post-load step: after a tree of controllers has built its views, each
// controller that takes part wires its delegates and monitors once.
#pragma once

class VKOViewControllerProtocol {
  public:
    virtual ~VKOViewControllerProtocol() = default;
    virtual void post_load_interface() = 0;
};
