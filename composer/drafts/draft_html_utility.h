// The first HTML body of a new draft: a blank line and the signature, the
// quoted source message of a reply or forward, the cleaned body of a message
// opened for editing. Received bodies are hostile: every one goes through
// the allow-list sanitiser before it is quoted or edited, plain text is
// escaped (line breaks become <br>), and the quote header's name and address
// are escaped. Static text operations; any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "composer/message/signature_proxy_sender.h"

// The content rewrite_images gives back.
struct VKOComposerContentRender {
    std::string content;
    bool is_html = false;
};

class VKODraftHtmlUtility {
  public:
    static std::string render_content(const VKOComposerContentBag& bag);
    // The signature block, the reply header and the quoted source message.
    static std::string quote_reply(const VKOComposerContentBag& bag);
    // The quoted source message alone: the costly part of a reply, which
    // depends on nothing but the source's text and HTML.
    static VKOPreparedQuote prepare_quote(const std::optional<std::string>& text,
                                          const std::optional<std::string>& html);
    // The source content cleaned and sanitised (HTML) or escaped (text);
    // without `skip_wrapper` wrapped in the two container elements.
    static std::string clean_html(const std::optional<std::string>& text,
                                  const std::optional<std::string>& html, bool skip_wrapper);
    // The HTML with each image source quoted, else the plain text.
    static VKOComposerContentRender rewrite_images(const std::optional<std::string>& text,
                                                   const std::optional<std::string>& html);
    // The moment in the long date style and the medium time style of the
    // user's locale.
    static std::string long_date(std::chrono::system_clock::time_point moment);
    static std::string medium_time(std::chrono::system_clock::time_point moment);
};
