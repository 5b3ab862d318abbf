// A message parsed from an EML or winmail.dat file for display.
#pragma once

#include "store/model/message.h"

class VKOTempMessage : public VKOMessage {
    VKO_ENTITY(VKOTempMessage)
};
