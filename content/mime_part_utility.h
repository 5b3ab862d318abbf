// The leaf parts below a parsed MIME part.
#pragma once

#include <gmime/gmime.h>

#include <optional>
#include <string>
#include <vector>

class VKOMimePartUtility {
  public:
    // Every part below `part` that is no multipart, depth first in document
    // order, keeping those whose MIME type equals `mime_type` ignoring case
    // (all of them without a type). Empty when `part` is no multipart; an
    // attached message is one leaf and is not entered.
    static std::vector<GMimeObject*> parts_with_mime_type(
        GMimeObject* part, const std::optional<std::string>& mime_type = std::nullopt);
};
