// A file added in the composer.
#pragma once

#include "store/model/attachment.h"

class VKOLocalAttachment : public VKOAttachment {
    VKO_ENTITY(VKOLocalAttachment)
};
