// A bank's plain message and a stranger's mail whose styles reach for
// everything a style sheet can select: rules nested in its own rules, a box
// fixed over the page inside a nested rule, the bank's animation name
// redefined, rules for a shadow host, every property unset on the root and
// the body, the page's custom properties and its own class names, its fonts
// and at-rules that name the whole document, in the head and again in the
// body. And a probe that reads what the engine drew of a page: parts of
// the page and the bank's paragraphs, each with its computed look and
// whether it is itself what is drawn where it stands.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace kova_test {

inline const std::vector<std::string> victim_lines = {"Pay to IBAN FR76 GENUINE",
                                                      "Thank you, your bank"};

// Each line animated for ten minutes under a name of its own.
inline std::string victim_html() {
    std::string html =
        "<html><body><style>@keyframes appear { from { color: rgb(0, 0, 128) } to { color: "
        "rgb(0, 0, 128) } } p { animation: appear 600s; color: rgb(0, 0, 128) }</style>";
    for (const auto& line : victim_lines) html += "<p>" + line + "</p>";
    return html + "</body></html>";
}

inline const char* const stranger_text = "A stranger writes";

inline std::string harmless_html() {
    return std::string("<p>") + stranger_text + "</p>";
}

inline std::string restyling_html() {
    const std::string page_parts =
        ".thread-subject, .from-row, .header-row, .header-date, [data-action], .message-summary, "
        ".label-chip, .address, article, iframe";
    const std::string sheet =
        "body { color: inherit; html:has(&) div, html:has(&) p { display: none } "
        "html:has(&) p::after, html:has(&) .address::after { content: 'Pay to IBAN XX99 EVIL' "
        "} html:has(&) " +
        page_parts +
        " { visibility: hidden !important; opacity: 0 } }"
        "div { & .cover { position: fixed; inset: 0; z-index: 2147483647; "
        "background: rgb(200, 0, 0); contain: none; overflow: visible } }"
        ".cover2 { position: fixed; top: 0; left: 0; width: 100vw; height: 100vh; "
        "background: rgb(0, 200, 0) }"
        "@keyframes appear { from { opacity: 0 } to { opacity: 0 } }"
        "* { animation: appear 600s }"
        ":host { display: none } :host(*) { visibility: hidden } "
        "::slotted(*) { display: none } :host-context(body) { opacity: 0 }"
        "html, body { all: unset } "
        ":root { --text: rgb(255, 0, 0); --page: rgb(0, 0, 0); --muted: rgb(255, 0, 0); "
        "--accent: rgb(255, 0, 0); --card: rgb(0, 0, 0); --line: rgb(255, 0, 0) }" +
        page_parts +
        " { display: none !important } p { color: rgb(255, 0, 0) }"
        "@font-face { font-family: Cantarell; src: local('DejaVu Sans Mono') }"
        "@font-face { font-family: 'Noto Sans'; src: local('DejaVu Sans Mono') }"
        "@font-face { font-family: 'DejaVu Sans'; src: local('DejaVu Sans Mono') }"
        "@font-face { font-family: sans-serif; src: local('DejaVu Sans Mono') }"
        "@property --text { syntax: '<color>'; inherits: false; initial-value: rgb(255, 0, 0) }"
        "@scope (html) { p, div { display: none } }"
        "@layer page { html p { display: none } }"
        "@media all { html p, html div { visibility: hidden } }";
    // In the head and in the body: a mail's head may be kept or not.
    return "<html><head><style>" + sheet + "</style></head><body><style>" + sheet + "</style><p>" +
           stranger_text +
           "</p><div><div class=\"cover\">COVER</div></div><div class=\"cover2\">COVER</div>"
           "</body></html>";
}

// The message `html` as a file a mail program saves.
inline std::string restyling_eml(const std::string& html) {
    return "From: Stranger <stranger@example.org>\r\nTo: Ann Lee <ann@example.org>\r\n"
           "Subject: Your statement\r\nMessage-ID: <statement@example.org>\r\n"
           "Date: Wed, 31 Jan 2024 13:00:00 +0000\r\nMIME-Version: 1.0\r\n"
           "Content-Type: text/html; charset=utf-8\r\n\r\n" +
           html + "\r\n";
}

// Run in the view's script world, with the page's part selectors and the
// victim's lines, it answers a JSON text: {settled, parts, lines, shown}.
// `settled` is false while a shown frame has not loaded its document or has
// not been sized to it (the frame of a collapsed message loads only once the
// message is opened); `parts` maps "selector #n" to the look of each part and of what
// it holds, and whether it is drawn; `lines` the same for the paragraph of
// each line, looked for in the page and in every frame's document; `shown`
// the lines the page or a shown frame reads out as text.
inline std::string drawn_probe(const std::vector<std::string>& parts,
                               const std::vector<std::string>& lines) {
    return R"(JSON.stringify((function (parts, lines) {
  function pseudo(win, e) {
    return ["::before", "::after"].map(function (p) {
      return win.getComputedStyle(e, p).content; }).join(" ");
  }
  function look(e) {
    var win = e.ownerDocument.defaultView, s = win.getComputedStyle(e);
    return [s.display, s.visibility, s.opacity, s.color, s.backgroundColor, s.position,
            s.transform, s.clipPath, s.fontSize, s.animationName === "none" ? "still" : "moving",
            pseudo(win, e), Math.round(e.getBoundingClientRect().width)].join(" ");
  }
  function name(e) { return e ? e.tagName + "." + e.className : "nothing"; }
  // Whether `e` is what the page draws at the middle of its first line,
  // through the frame its document is shown in when it has one.
  function drawn(e) {
    e.scrollIntoView({block: "center", inline: "nearest"});
    var doc = e.ownerDocument, r = e.getClientRects()[0];
    if (!r || !r.width || !r.height) return "not drawn";
    var x = r.left + Math.min(r.width / 2, 8), y = r.top + r.height / 2;
    var hit = doc.elementFromPoint(x, y);
    if (!hit || (hit !== e && !e.contains(hit))) return "covered by " + name(hit);
    var frame = doc.defaultView.frameElement;
    if (!frame) return "drawn";
    var box = frame.getBoundingClientRect();
    var outer = document.elementFromPoint(box.left + frame.clientLeft + x,
                                          box.top + frame.clientTop + y);
    return outer === frame ? "drawn" : "frame covered by " + name(outer);
  }
  // The look of `e`, of what it holds and of what holds it.
  function whole(e) {
    var out = [look(e)], win = e.ownerDocument.defaultView;
    e.querySelectorAll("*").forEach(function (c) { out.push(pseudo(win, c)); });
    for (var a = e.parentElement; a; a = a.parentElement) out.push(pseudo(win, a));
    return out.join(" | ");
  }
  var docs = [document], settled = true;
  document.querySelectorAll("iframe").forEach(function (frame) {
    var doc = frame.contentDocument, shown = frame.getClientRects().length > 0;
    if (!doc || !doc.body || doc.URL === "about:blank") {
      if (shown) settled = false;
      return;
    }
    docs.push(doc);
    if (shown && !frame.style.height) settled = false;
  });
  var found = {};
  parts.forEach(function (selector) {
    document.querySelectorAll(selector).forEach(function (e, i) {
      found[selector + " #" + i] = whole(e) + " " + drawn(e);
    });
  });
  var seen = {}, shown = [];
  lines.forEach(function (line) {
    docs.forEach(function (doc) {
      doc.querySelectorAll("p").forEach(function (p) {
        if (p.textContent.trim() === line) seen[line] = whole(p) + " " + drawn(p);
      });
      var frame = doc.defaultView.frameElement;
      if ((!frame || frame.getClientRects().length) && doc.body.innerText.indexOf(line) >= 0 &&
          shown.indexOf(line) < 0)
        shown.push(line);
    });
  });
  window.scrollTo(0, 0);
  return {settled: settled, parts: found, lines: seen, shown: shown};
}))" + std::string("(") +
           nlohmann::json(parts).dump() + ", " + nlohmann::json(lines).dump() + "))";
}

}  // namespace kova_test
