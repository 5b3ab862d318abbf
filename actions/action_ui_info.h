// How an action type is presented: its localised title, which names undo
// steps and pending actions, and whether the command is destructive.
#pragma once

#include <string>

#include "store/model/enums.h"

struct VKOActionUIInfo {
    std::string name = "none";
    bool destructive = false;
};
