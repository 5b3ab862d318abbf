// A parsed HTML document (libxml2's forgiving HTML parser): element look-up,
// attribute reads and writes, removal, text content and serialisation.
// Documents come from mail and drafts, so parsing never touches the network
// and never reports to the terminal; broken markup is repaired as browsers do.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace platform::html {

// Parsing or serialisation failed.
class html_error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class document;

// How the serialiser writes an address attribute (href, src) holding `value`:
// blanks around it dropped and other characters percent-escaped as libxml2
// does, so that text searches over serialised HTML can find it.
std::string serialized_address(std::string_view value);

// The XPath expression of a CSS selector of the form document::select
// understands. Throws html_error for any other form.
std::string css_to_xpath(std::string_view selector);

// One element of a document; valid while its document lives and the element
// has not been removed.
class element {
  public:
    std::string name() const;
    std::optional<std::string> attribute(std::string_view name) const;
    void set_attribute(std::string_view name, std::string_view value);
    // Takes the element and its subtree out of the document.
    void remove();
    // The element with its subtree as HTML text.
    std::string outer_html() const;

    explicit element(void* node) : node_(node) {}
    // libxml2's node, for the helpers of this folder.
    void* native() const { return node_; }

  private:
    void* node_;
};

class document {
  public:
    // Parses UTF-8 text. Throws html_error when libxml2 gives no document.
    static document parse(std::string_view html);

    document(document&&) noexcept;
    document& operator=(document&&) noexcept;
    ~document();

    // Elements with this tag name (lower case), in document order.
    std::vector<element> elements(std::string_view tag) const;
    // Every element, in document order.
    std::vector<element> all_elements() const;

    // Elements matching a CSS selector, in document order. Understood: type
    // and universal selectors, ".class", "#id", "[attr]", "[attr=value]"
    // (value bare or quoted), compounds of these, and the descendant (blank)
    // and child (">") combinators. Anything else throws html_error.
    std::vector<element> select(std::string_view selector) const;

    // Takes the head element, with everything in it, out of the document.
    void remove_head();
    // Puts a copy of the element and its subtree, from this or another
    // document, at the end of the body (of the root without a body).
    void append_to_body(const element& part);

    // The visible text: script, style and head content left out, runs of
    // white space collapsed to one blank, the whole trimmed.
    std::string text_content() const;
    // The text as a reader sees its lines: blocks and <br> start new lines,
    // a paragraph stands apart by a blank line, runs of white space inside a
    // line collapse to one blank (kept as written inside <pre>), and script,
    // style and head content is left out. Lines end in "\n"; the whole is
    // trimmed of blank lines at both ends.
    std::string text_lines() const;

    // The document as HTML text (UTF-8). Throws html_error on failure.
    std::string serialize() const;
    // The content of the body element (the root's content when there is no
    // body), as HTML text without the body tags. Throws html_error on failure.
    std::string serialize_body() const;

    // All the content the parse kept, as one balanced fragment: the style
    // sheets of the head, then the content of the body and of whatever the
    // parser put beside it (what followed a closing html tag). Throws
    // html_error on failure.
    std::string serialize_content() const;

    // libxml2's document, for the other helpers of this folder.
    void* native() const { return doc_.get(); }

  private:
    struct doc_deleter {
        void operator()(void* doc) const;
    };
    explicit document(void* doc) : doc_(doc) {}
    std::unique_ptr<void, doc_deleter> doc_;
};

}  // namespace platform::html
