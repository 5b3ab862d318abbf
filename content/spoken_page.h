// What a screen reader reads for the page of a shown thread, in place of the
// page itself: the web view's tree is kept by the web process and does not
// reach the window's. Plain text only, from the stored text bodies, never
// markup from the mail.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

class VKOMessage;

struct VKOSpokenPage {
    // The subject and the sender of the newest message: "Subject, from Ann".
    std::string label;
    // The subject, then per message, oldest first, its sender and its text
    // (its snippet when it has none), cut at `limit` bytes.
    std::string description;
};

// Empty for no messages. Valid UTF-8 whatever the store holds, without
// control characters other than line breaks and tabs.
VKOSpokenPage spoken_page(const std::vector<std::shared_ptr<VKOMessage>>& messages,
                          std::size_t limit = 4000);
