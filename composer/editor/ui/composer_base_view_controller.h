// The base of every composer pane: a view controller that holds the message
// being edited (a mail or a signature), set by the owner before use.
#pragma once

#include <memory>

#include "composer/message/composer_message.h"
#include "toolkit/controllers/view_controller.h"

class VKOComposerBaseViewController : public VKOViewController {
  public:
    std::shared_ptr<VKOComposerMessageProtocol> composer_message;
};
