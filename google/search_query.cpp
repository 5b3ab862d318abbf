/*
 * Turns typed search text into tokens. tokenize normalises the text, hides the blanks inside
 * quoted phrases, splits at the remaining blanks and lets make_lemma restore and classify each
 * part. last_text_lemma runs this on the query in use and looks at the final token. No state is
 * kept between calls.
 */
#include "google/search_query.h"

#include "Core/utilities/address_text.h"

namespace {

// Stands for a blank inside a quoted phrase between the phrase and token steps.
constexpr std::string_view phrase_blank = "!~!";

// The search resumes after the inserted text, so a replacement is not searched again. `from` must
// not be empty, since an empty one matches at every position.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    std::size_t at = 0;
    while ((at = text.find(from, at)) != std::string::npos) {
        text.replace(at, from.size(), to);
        at += to.size();
    }
}

}  // namespace

std::string VKOSearchUtility::normalize_text(std::string_view text) {
    std::string q(text);
    // The two colon steps work together: "from : ann" becomes "from :ann", then "from:ann".
    replace_all(q, ": ", ":");
    replace_all(q, " :", ":");
    replace_all(q, "\n", " ");
    replace_all(q, "\r", " ");
    replace_all(q, "\t", " ");
    replace_all(q, "\u201D", "\"");
    return q;
}

std::optional<std::string> VKOSearchUtility::normalize_query(
    const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return normalize_text(*text);
}

std::vector<std::string> VKOSearchUtility::quoted_phrases(std::string_view text) {
    std::vector<std::string> phrases;
    std::size_t at = 0;
    while (true) {
        const auto open = text.find('"', at);
        if (open == std::string_view::npos) break;
        const auto close = text.find('"', open + 1);
        const auto end = close == std::string_view::npos ? text.size() : close;
        if (end > open + 1) phrases.emplace_back(text.substr(open + 1, end - open - 1));
        if (close == std::string_view::npos) break;
        at = close + 1;
    }
    return phrases;
}

std::optional<VKOSearchLemma> VKOSearchUtility::make_lemma(std::string_view token) {
    std::string part(token);
    replace_all(part, phrase_blank, " ");
    const std::string t = trim_blanks(root_lower(part));
    if (t.empty()) return std::nullopt;
    VKOSearchLemma lemma;
    if (const auto first = t.find(':'); first != std::string::npos) {
        lemma.type = lemma_type::generic;
        lemma.key = t.substr(0, first);
        // "From:a:b" gives key "from" and value "b". A token ending in its colon has an empty
        // value, not an absent one.
        lemma.value = t.substr(t.rfind(':') + 1);
    } else if (t == "or") {
        lemma.type = lemma_type::or_;
    } else if (t == "and") {
        lemma.type = lemma_type::and_;
    } else {
        lemma.value = t;
    }
    return lemma;
}

std::vector<VKOSearchLemma> VKOSearchUtility::tokenize(const std::optional<std::string>& text) {
    auto normalized = normalize_query(text);
    if (!normalized) return {};
    std::string q = std::move(*normalized);
    // The phrases are copies, so `q` may change inside the loop. `from:ann "big red"` becomes
    // `from:ann big!~!red`, which splits into two tokens.
    for (const auto& p : quoted_phrases(q)) {
        std::string joined = p;
        replace_all(joined, " ", phrase_blank);
        replace_all(q, "\"" + p + "\"", joined);
    }
    std::vector<VKOSearchLemma> lemmas;
    std::size_t start = 0;
    // Runs of blanks and an empty query yield empty parts, which make_lemma drops. Starting at
    // q.size() is still valid for substr.
    while (start <= q.size()) {
        auto blank = q.find(' ', start);
        if (blank == std::string::npos) blank = q.size();
        if (auto lemma = make_lemma(std::string_view(q).substr(start, blank - start)))
            lemmas.push_back(std::move(*lemma));
        start = blank + 1;
    }
    return lemmas;
}

std::optional<std::string> VKOSearchUtility::last_text_lemma(const VKOSearchInfo& info) {
    const auto& query = info.suggestion ? info.suggestion_search_string : info.search_string;
    if (!query) return std::nullopt;
    const auto lemmas = tokenize(query);
    // "in:inbox rep" gives "rep", while "rep in:inbox" gives nothing because its last token is
    // generic.
    if (lemmas.empty() || lemmas.back().type != lemma_type::text) return std::nullopt;
    return lemmas.back().value;
}
