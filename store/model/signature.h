// A signature of an account or alias.
#pragma once

#include "store/model/base.h"

class VKOAccount;
class VKOLocalMessage;
class VKOSignatureAttachment;

class VKOSignature : public VKOBase {
    VKO_ENTITY(VKOSignature)
    VKO_STRING(signHtml)
    VKO_STRING(signText)
    VKO_INT(std::int16_t, signGmail)
    VKO_INT(std::int16_t, signDefault)
    VKO_STRING(signIdentifier)
    VKO_DATE(date)
    VKO_TO_ONE(VKOAccount, account)
    VKO_TO_ONE(VKOLocalMessage, draft)
    VKO_TO_MANY(VKOSignatureAttachment, signature_attachments)
};
