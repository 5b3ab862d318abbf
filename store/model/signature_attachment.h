// An image embedded in a signature.
#pragma once

#include "store/model/local_attachment.h"

class VKOSignature;

class VKOSignatureAttachment : public VKOLocalAttachment {
    VKO_ENTITY(VKOSignatureAttachment)
    VKO_TO_ONE(VKOSignature, signature)
};
