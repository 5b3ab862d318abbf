// What a host hands its input to: the controller of the hosted layer tree.
#pragma once

#include <optional>

#include "platform/layer/event.h"
#include "platform/layer/menu.h"

namespace platform {

class event_receiver {
  public:
    virtual ~event_receiver() = default;
    // Routes one event. For key events: whether a layer handled the key (the
    // host passes unhandled keys on to the window). For a right press:
    // whether a context menu was shown, which swallows the press.
    virtual bool handle_event(const event& e) = 0;
    // The appearance of the host changed.
    virtual void appearance_changed() {}
};

}  // namespace platform
