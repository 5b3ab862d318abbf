// Mails that size something by the view they are shown in, each with a line
// of text after it: a block as tall as the view or at least as tall, html and
// body as tall as the view, boxes pinned or placed at or below the view's
// end, the small, large and dynamic view heights, view heights in calc(),
// the view's larger side, container heights with no container, rules for
// tall and for short views, text set vertically (its lines as long as the
// view is tall) and a wide block as tall as the view. And a
// probe that tells, for each line, whether the page draws it inside its
// mail's frame.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace kova_test {

struct tall_mail {
    std::string name;
    std::string html;
    // The text after what the mail sizes by the view.
    std::string line() const { return "after " + name; }
};

inline std::vector<tall_mail> tall_mails() {
    const auto mail = [](const std::string& name, const std::string& before) {
        return tall_mail{name, before + "<p>after " + name + "</p>"};
    };
    std::string words;
    for (int i = 0; i < 300; ++i) words += "word ";
    return {
        mail("a block as tall as the view", "<div style=\"height:100vh\">tall</div>"),
        mail("a block at least as tall as the view", "<div style=\"min-height:100vh\">tall</div>"),
        mail("html and body as tall as the view",
             "<style>html, body { height: 100% } .full { height: 100% }</style>"
             "<div class=\"full\">tall</div>"),
        {"a box pinned to the view's bottom",
         "<style>html, body { height: 100% }</style><div style=\"height:100vh\"></div>"
         "<div style=\"position:fixed;bottom:0;left:0\">after a box pinned to the view's "
         "bottom</div>"},
        {"a box placed below the view",
         "<div>top</div><div style=\"position:absolute;top:100vh;left:0\">after a box placed "
         "below the view</div>"},
        {"a box below the body's end",
         "<style>html, body { height: 100% }</style><div>top</div>"
         "<div style=\"position:absolute;bottom:-3em;left:0\">after a box below the body's "
         "end</div>"},
        mail("the small, large and dynamic view heights",
             "<div style=\"height:40dvh\"></div><div style=\"height:30svh\"></div>"
             "<div style=\"height:30lvh\"></div>"),
        mail("view heights in calc", "<div style=\"height:calc(100vh - 10px + 1em)\"></div>"),
        mail("the view's larger side", "<div style=\"height:100vmax\"></div>"),
        mail("container heights with no container", "<div style=\"height:100cqh\"></div>"),
        mail("a rule for tall views",
             "<style>@media (min-height: 300px) { .grow { height: 2000px } }</style>"
             "<div class=\"grow\"></div><div style=\"height:400px\"></div>"),
        mail("a rule for short views",
             "<style>@media (max-height: 300px) { .short { height: 2000px } }</style>"
             "<div class=\"short\"></div>"),
        mail("text set vertically", "<div style=\"writing-mode:vertical-rl\">" + words + "</div>"),
        mail("a wide block as tall as the view",
             "<div style=\"height:100vh;width:3000px\">wide</div>"),
    };
}

inline std::vector<std::string> tall_mail_lines() {
    std::vector<std::string> lines;
    for (const auto& m : tall_mails()) lines.push_back(m.line());
    return lines;
}

// Run in the page's script world with the lines, it answers a JSON text:
// {lines, heights}. `lines` maps each line found in a shown frame to "shown"
// when it lies inside its frame's viewport, its document not scrolled, is
// itself what the mail's document draws there and the page draws the frame
// there; otherwise to what is wrong. `heights` are the shown frames' heights.
// Only the page is scrolled, never a mail's document: to each line, and to a
// shown frame that has not loaded yet.
inline std::string tall_mail_probe(const std::vector<std::string>& lines) {
    return R"(JSON.stringify((function (lines) {
  function name(e) { return e ? e.tagName + "." + e.className : "nothing"; }
  function where(frame, e) {
    var doc = e.ownerDocument, win = doc.defaultView;
    if (win.scrollY) return "its document is scrolled by " + win.scrollY;
    var r = e.getBoundingClientRect(), view = doc.documentElement.clientHeight;
    if (!r.width || !r.height) return "not drawn";
    if (r.bottom > view)
      return "cut off: its end at " + Math.round(r.bottom) + " in a frame showing " + view;
    var x = r.left + Math.min(r.width / 2, 8), y = r.top + r.height / 2;
    var hit = doc.elementFromPoint(x, y);
    if (hit !== e) return "covered by " + name(hit);
    var box = frame.getBoundingClientRect();
    window.scrollBy(0, box.top + frame.clientTop + y - innerHeight / 2);
    box = frame.getBoundingClientRect();
    var outer = document.elementFromPoint(box.left + frame.clientLeft + x,
                                          box.top + frame.clientTop + y);
    return outer === frame ? "shown" : "frame covered by " + name(outer);
  }
  var found = {}, heights = [], waiting = null;
  document.querySelectorAll("iframe.message-body").forEach(function (frame) {
    if (!frame.getClientRects().length) return;
    var doc = frame.contentDocument;
    if (!doc || !doc.body || doc.URL === "about:blank") { waiting = waiting || frame; return; }
    heights.push(frame.getBoundingClientRect().height);
    var all = Array.from(doc.body.querySelectorAll("*"));
    lines.forEach(function (line) {
      var e = all.find(function (c) { return !c.children.length && c.textContent.trim() === line; });
      if (e) found[line] = where(frame, e);
    });
  });
  // A lazy frame loads once the page is scrolled to it, as the user does.
  if (waiting) waiting.scrollIntoView({block: "center"});
  else window.scrollTo(0, 0);
  return {lines: found, heights: heights};
}))" + std::string("(") +
           nlohmann::json(lines).dump() + "))";
}

// Whether every line is "shown" in what the probe answered.
inline bool all_shown(const nlohmann::json& seen, const std::vector<std::string>& lines) {
    if (!seen.is_object() || !seen["lines"].is_object()) return false;
    for (const auto& line : lines)
        if (seen["lines"].value(line, "") != "shown") return false;
    return true;
}

}  // namespace kova_test
