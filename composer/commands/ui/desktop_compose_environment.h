// The compose commands' environment in the running application: the account
// manager's selection, the shared preferences, the shared attachment manager
// and the presenter, with the composer manager's queue and launch step given
// by the caller.
#pragma once

#include <functional>
#include <memory>

#include "composer/commands/compose_commands.h"

VKOComposeEnvironment desktop_compose_environment(
    std::function<platform::operation_queue&()> composer_queue,
    std::function<void(const std::shared_ptr<VKODraftCreateDataOperation>&)> launch_composer);
