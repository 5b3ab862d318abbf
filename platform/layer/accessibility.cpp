/*
 * Builds one string from a layer tree in two steps. A depth-first walk gathers the non-empty texts
 * with their origins converted to the top layer's coordinates, so texts from different depths can
 * be compared. Sorting by top, cutting into lines and sorting each line by left edge then fixes
 * the order for the join.
 */
#include "platform/layer/accessibility.h"

#include <algorithm>
#include <vector>

#include "platform/layer/text_layer.h"

namespace platform {

namespace drawn_text_detail {

struct placed_text {
    point at;
    std::string text;
};

void collect_texts(const layer& l, const layer& top, std::vector<placed_text>& out) {
    // Returning here skips the sublayers too, so one hidden or fully transparent layer silences
    // its whole subtree.
    if (l.hidden() || l.opacity() <= 0.0) return;
    if (const auto* t = dynamic_cast<const text_layer*>(&l)) {
        std::string text;
        if (const auto* plain = std::get_if<std::string>(&t->string()))
            text = *plain;
        else if (const auto* rich = std::get_if<attributed_string>(&t->string()))
            text = rich->text;
        if (!text.empty()) out.push_back({l.convert_to(l.bounds().origin, &top), std::move(text)});
    }
    for (const auto& sub : l.sublayers()) collect_texts(*sub, top, out);
}

}  // namespace drawn_text_detail

std::string drawn_text(const layer& l) {
    using namespace drawn_text_detail;
    std::vector<placed_text> texts;
    collect_texts(l, l, texts);
    // Texts on one line rarely share the exact top: tops a few points apart
    // still make one line, read left to right.
    constexpr double line_slack = 4.0;
    std::stable_sort(texts.begin(), texts.end(),
                     [](const placed_text& a, const placed_text& b) { return a.at.y < b.at.y; });
    for (auto line = texts.begin(); line != texts.end();) {
        // The distance is measured from the line's first text, not from the previous one: tops 0,
        // 3 and 6 give the lines {0, 3} and {6}.
        auto end = std::find_if(line, texts.end(), [&](const placed_text& t) {
            return t.at.y - line->at.y > line_slack;
        });
        std::stable_sort(
            line, end, [](const placed_text& a, const placed_text& b) { return a.at.x < b.at.x; });
        line = end;
    }
    std::string joined;
    for (const auto& t : texts) {
        if (!joined.empty()) joined += ", ";
        joined += t.text;
    }
    return joined;
}

}  // namespace platform
