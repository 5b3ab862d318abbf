// What a screen reader reads for the page of a shown thread, in place of the
// page itself: the web view's tree is kept by the web process and does not
// reach the window's. Plain text only, never markup from the mail.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class VKOMessage;

struct VKOSpokenPage {
    // The subject and the sender of the newest message: "Subject, from Ann".
    std::string label;
    // The subject, then per message, newest first, its sender and its text:
    // its text body, else the text its cleaned HTML body shows, else its
    // snippet. Cut at `limit` bytes, but never inside the newest message
    // (the one the page shows open) unless it is longer than any reader
    // listens to.
    std::string description;
};

// Valid UTF-8 without control characters a reader would speak or choke on
// (line breaks and tabs stay).
std::string spoken_text(std::string_view text);

// Empty for no messages. Valid UTF-8 whatever the store holds, without
// control characters other than line breaks and tabs.
VKOSpokenPage spoken_page(const std::vector<std::shared_ptr<VKOMessage>>& messages,
                          std::size_t limit = 4000);
