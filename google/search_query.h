// The user's search text as the window reads it. Gmail gets the text whole
// (only normalised), so every one of its operators works as typed; the
// tokens serve the suggestion list, which completes the last free word.
// Pure functions, any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "google/search_info.h"

enum class lemma_type { generic, text, and_, or_ };

// One token: `generic` is key:value (the part before the first colon and the
// part after the last), `text` a free word or quoted phrase (value only).
struct VKOSearchLemma {
    std::optional<std::string> key;
    std::optional<std::string> value;
    lemma_type type = lemma_type::text;
};

class VKOSearchUtility {
  public:
    // Blanks around colons dropped (one per colon), line ends and tabs made
    // blanks, the closing curly quote made plain.
    static std::optional<std::string> normalize_query(const std::optional<std::string>& text);
    static std::string normalize_text(std::string_view text);
    // The texts between quotes paired from the left, without the quotes; an
    // unpaired last quote gives the rest of the text; "" gives nothing.
    static std::vector<std::string> quoted_phrases(std::string_view text);
    // None for a part that is empty once trimmed.
    static std::optional<VKOSearchLemma> make_lemma(std::string_view token);
    static std::vector<VKOSearchLemma> tokenize(const std::optional<std::string>& text);
    // The value of the query's last token when that token is free text.
    static std::optional<std::string> last_text_lemma(const VKOSearchInfo& info);

    VKOSearchUtility() = delete;
};
