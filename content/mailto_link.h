// What a mailto link asks a new composer to hold (RFC 6068): its
// recipients, copies, subject and text. Nothing else it names is taken: a
// link in received mail attaches no file and adds no hidden recipient.
#pragma once

#include <string_view>

#include "composer/composer_info_bag.h"

// The text of the link's "body" is plain text, written as HTML with its
// line breaks.
VKOComposerInfoBag composer_bag_of_mailto(std::string_view uri);
