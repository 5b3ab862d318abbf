// The allow-list cleaner for HTML that came from outside (received mail, a
// message quoted into a draft). What survives can neither run script nor
// load anything the user did not ask for:
// - elements that run, embed, submit or redirect (script, frames, objects,
//   embeds, forms' controls, base, meta, link, media) go with their content;
//   SVG goes too, but the HTML a browser reads out of it stays, MathML shows
//   its text, and xmp, plaintext and textarea show theirs as preformatted
//   text; elements off the list are unwrapped, their content kept; comments,
//   CDATA sections and processing instructions go;
// - attributes off the list go, event handlers among them; links keep only
//   http, https, mailto and in-page targets; image sources keep "cid:"
//   references, inline raster "data:" images and, only when remote images
//   are allowed, http and https (otherwise the address moves to the inert
//   attribute "data-kova-remote-src");
// - style sheets and style attributes lose every rule that loads something
//   (url() unless remote images are allowed and it is http or https,
//   @import, @font-face, image-set(), expression(), bindings, behaviours);
//   a fixed or sticky position becomes static (with in_flow_positions,
//   every position but static and relative does, and nothing moves a box
//   out of its place).
// Data attributes always go. Mail and the page it is shown in never share a
// name when the page asks for it (prefix_names): ids, classes and names (and
// the in-page links, image maps and selectors that refer to them) take the
// prefix mail_name_prefix, which no name of a page of ours starts with; the
// mail's style rules apply only inside the scope the page gives them.
#pragma once

#include <string>
#include <string_view>

#include "platform/html/html_document.h"

namespace platform::html {

inline constexpr std::string_view mail_name_prefix = "mail-";

struct sanitize_options {
    bool allow_remote_images = false;
    // Gives the mail's ids, classes and names `name_prefix`. Without it
    // they stay as written and image maps go.
    bool prefix_names = false;
    // Starts with mail_name_prefix; a page that shows several mails gives
    // each a prefix of its own, so that no mail's link or image map reaches
    // a name of another.
    std::string name_prefix = std::string(mail_name_prefix);
    // The selector of the element the mail's content is put in. Every style
    // rule of the mail becomes a rule of that element's descendants; its html
    // and body selectors stand for the element itself. Empty: rules are not
    // scoped.
    std::string style_scope;
    // With prefix_names, whether classes take the prefix too. A page whose
    // own markup shares the body with the mail's, and is cleaned with it
    // again (a draft's signature and quote), keeps the classes as written:
    // a class is no name of the document or the window.
    bool prefix_classes = true;
    // Keeps only the mail's boxes in their place in the flow: static and
    // relative positions (any other becomes static), and no offset,
    // transform, motion path, z-index or negative margin: for mail put into
    // a page the user edits, where a box placed by the mail could lie over
    // the user's own text and go out with it.
    bool in_flow_positions = false;
    // Above 0, the height in CSS pixels that every length relative to the
    // viewport's height stands for (vh, vb, their small, large and dynamic
    // forms, the height's part of vmin and vmax, and container units, which
    // mail has no container for): for a mail shown in a frame made as tall
    // as the mail, whose height would otherwise follow its own frame's.
    double viewport_height = 0;
};

// Cleans the document in place. Linear in the size of the document.
void sanitize(document& doc, const sanitize_options& options = {});

// The declarations of a style attribute, without the ones that load or run
// something.
std::string sanitize_css_declarations(std::string_view css, const sanitize_options& options = {});
// A style sheet with only its style rules, @media, @supports and keyframes
// kept, each rule's declarations cleaned as above and its selectors made to
// match the cleaned mail (and scoped, see sanitize_options).
std::string sanitize_stylesheet(std::string_view css, const sanitize_options& options = {});

// A selector written for the mail as it came, rewritten to match the cleaned
// mail: its ids, classes and id, class and name attribute values prefixed
// (classes only with `classes`).
std::string mail_selector(std::string_view selector, std::string_view prefix = mail_name_prefix,
                          bool classes = true);

// The characters with a meaning in markup (& < > " ') as character
// references; the result shows as the same text in content and in quoted
// attribute values.
std::string escape_html(std::string_view text);

}  // namespace platform::html
