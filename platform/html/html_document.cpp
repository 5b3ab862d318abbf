/*
 * Parses HTML with libxml2 into a tree that a document owns, and searches, edits and writes out
 * that tree. parse() passes the source through with_raw_text_escaped() and installs its own start
 * and end callbacks, which bound the depth of the tree and close void elements at once. An element
 * is a bare pointer into the tree, valid while the document lives and its node has not been
 * removed. Walks over the tree climb through parent links or keep a list, without recursion. Where
 * libxml2 fails to parse, search or serialise, html_error is thrown.
 */
#include "platform/html/html_document.h"

#include <libxml/HTMLparser.h>
#include <libxml/HTMLtree.h>
#include <libxml/SAX2.h>
#include <libxml/tree.h>
#include <libxml/uri.h>
#include <libxml/xpath.h>

#include <cstring>
#include <vector>

#include "platform/html/html_source.h"

namespace platform::html {
namespace {

xmlNodePtr as_node(void* node) {
    return static_cast<xmlNodePtr>(node);
}
htmlDocPtr as_doc(void* doc) {
    return static_cast<htmlDocPtr>(doc);
}
// The pointer is valid only as long as the string it came from. A string_view need not end in NUL,
// which is why methods that take one copy it into a string first.
const xmlChar* as_xml(const std::string& text) {
    return reinterpret_cast<const xmlChar*>(text.c_str());
}

bool has_name(xmlNodePtr node, const char* name) {
    return node->name && xmlStrcasecmp(node->name, reinterpret_cast<const xmlChar*>(name)) == 0;
}

// Document order without recursion: hostile mail can nest elements deeper
// than a thread's stack allows.
template <class Visit>
void walk(xmlNodePtr root, Visit&& visit) {
    // Visits nodes in document order; visit returns whether to go into the node's children. When
    // there is nothing below, the walk climbs until an ancestor has a next sibling, and it ends at
    // root, whose own siblings are not visited. The links are read after visit returns, so visit
    // must not free the node.
    xmlNodePtr node = root;
    while (node) {
        bool descend = visit(node);
        if (descend && node->children) {
            node = node->children;
            continue;
        }
        while (node && node != root && !node->next) node = node->parent;
        if (!node || node == root) break;
        node = node->next;
    }
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

bool is_hidden(xmlNodePtr node) {
    return has_name(node, "script") || has_name(node, "style") || has_name(node, "head") ||
           has_name(node, "title");
}

bool is_inline(xmlNodePtr node) {
    static const char* const names[] = {"a",      "abbr",   "b",    "big", "code",  "em",
                                        "font",   "i",      "mark", "s",   "small", "span",
                                        "strike", "strong", "sub",  "sup", "u"};
    for (auto name : names)
        if (has_name(node, name)) return true;
    return false;
}

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

// An XPath string literal for any text without both kinds of quote.
std::string xpath_literal(std::string_view text) {
    // XPath 1.0 has no escape inside a literal, so the quote mark has to be one that the text does
    // not hold.
    if (text.find('\'') == std::string_view::npos) return "'" + std::string(text) + "'";
    if (text.find('"') == std::string_view::npos) return '"' + std::string(text) + '"';
    throw html_error("selector value holds both quote marks");
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The node as written, without the line breaks libxml2 adds for layout.
std::string dump_node(xmlDocPtr doc, xmlNodePtr node) {
    // Writes into a buffer in memory. The content belongs to that buffer, so the text is copied
    // and the error flag read before it is closed.
    xmlOutputBufferPtr out = xmlAllocOutputBuffer(nullptr);
    if (!out) throw html_error("cannot serialize html");
    htmlNodeDumpFormatOutput(out, doc, node, nullptr, 0);
    xmlOutputBufferFlush(out);
    const xmlChar* content = xmlOutputBufferGetContent(out);
    const auto size = xmlOutputBufferGetSize(out);
    std::string text = content ? std::string(reinterpret_cast<const char*>(content), size) : "";
    const bool failed = out->error != 0;
    xmlOutputBufferClose(out);
    if (failed) throw html_error("cannot serialize html");
    return text;
}

xmlNodePtr child_named(xmlNodePtr parent, const char* name) {
    if (!parent) return nullptr;
    for (xmlNodePtr c = parent->children; c; c = c->next)
        if (c->type == XML_ELEMENT_NODE && has_name(c, name)) return c;
    return nullptr;
}

}  // namespace

std::string serialized_address(std::string_view value) {
    std::string text(value);
    std::size_t start = 0;
    while (start < text.size() && is_blank(text[start])) ++start;
    // Letters, digits and marks such as - and . stay as they are, as do the characters listed
    // here. With % among them, an escape already present is not encoded twice: a b%20c becomes
    // a%20b%20c.
    xmlChar* escaped = xmlURIEscapeStr(as_xml(text.substr(start)),
                                       reinterpret_cast<const xmlChar*>("@/:=?;#%&,+<>"));
    if (!escaped) return text.substr(start);
    std::string out(reinterpret_cast<const char*>(escaped));
    xmlFree(escaped);
    return out;
}

// Translates a small part of CSS: tag, *, .class, #id, [name] and [name=value], joined by blanks
// or >. A comma or colon outside a quoted value raises html_error, as other syntax does. For
// example, div.note > a[href] becomes //div[contains(concat(' ',normalize-space(@class),' '),'
// note ')]/a[@href].
std::string css_to_xpath(std::string_view selector) {
    std::string xpath = "//";
    std::size_t i = 0;
    const auto skip_blanks = [&] {
        bool any = false;
        while (i < selector.size() && is_blank(selector[i])) ++i, any = true;
        return any;
    };
    const auto name = [&] {
        const std::size_t start = i;
        while (i < selector.size() && is_name_char(selector[i])) ++i;
        if (i == start) throw html_error("unsupported selector");
        return selector.substr(start, i - start);
    };
    skip_blanks();
    if (i == selector.size()) throw html_error("empty selector");
    while (true) {
        std::string step = "*";
        if (i < selector.size() && selector[i] == '*') {
            ++i;
        } else if (i < selector.size() && is_name_char(selector[i])) {
            // The HTML parser stores names in lower case and XPath compares them exactly, so tag
            // and attribute names are lowered; class names, ids and values keep their case.
            step = lower(name());
        }
        std::string predicates;
        // The step is * for a written star and also when no tag was given, as in .note; the
        // character just read tells the two apart. `any` records that this part holds something,
        // so a > > b and a trailing > are refused.
        bool any = step != "*" || (i > 0 && selector[i - 1] == '*');
        while (i < selector.size()) {
            const char c = selector[i];
            if (c == '.') {
                ++i;
                // Blanks are put round both the attribute and the class, so note matches in "big
                // note" but not in "notes".
                predicates += "[contains(concat(' ',normalize-space(@class),' '),' " +
                              std::string(name()) + " ')]";
            } else if (c == '#') {
                ++i;
                predicates += "[@id=" + xpath_literal(name()) + "]";
            } else if (c == '[') {
                ++i;
                skip_blanks();
                const std::string attribute = lower(name());
                skip_blanks();
                if (i < selector.size() && selector[i] == ']') {
                    ++i;
                    predicates += "[@" + attribute + "]";
                } else if (i < selector.size() && selector[i] == '=') {
                    ++i;
                    skip_blanks();
                    std::string_view value;
                    if (i < selector.size() && (selector[i] == '"' || selector[i] == '\'')) {
                        const char quote = selector[i++];
                        const auto end = selector.find(quote, i);
                        if (end == std::string_view::npos) throw html_error("unsupported selector");
                        value = selector.substr(i, end - i);
                        i = end + 1;
                    } else {
                        value = name();
                    }
                    skip_blanks();
                    if (i >= selector.size() || selector[i] != ']')
                        throw html_error("unsupported selector");
                    ++i;
                    predicates += "[@" + attribute + "=" + xpath_literal(value) + "]";
                } else {
                    throw html_error("unsupported selector");
                }
            } else {
                break;
            }
            any = true;
        }
        if (!any) throw html_error("unsupported selector");
        xpath += step + predicates;
        // Blanks mean a descendant step only when another part follows directly. At the end or
        // before > they mean nothing, so those two cases are tested first.
        const bool blank = skip_blanks();
        if (i == selector.size()) break;
        if (selector[i] == '>') {
            ++i;
            skip_blanks();
            xpath += "/";
        } else if (blank) {
            xpath += "//";
        } else {
            throw html_error("unsupported selector");
        }
    }
    return xpath;
}

std::string element::name() const {
    auto node = as_node(node_);
    return node->name ? reinterpret_cast<const char*>(node->name) : "";
}

std::optional<std::string> element::attribute(std::string_view name) const {
    std::string key(name);
    // libxml2 hands back a copy that has to be freed with xmlFree. A missing attribute gives
    // nullopt, which differs from an empty value.
    xmlChar* value = xmlGetProp(as_node(node_), as_xml(key));
    if (!value) return std::nullopt;
    std::string result(reinterpret_cast<const char*>(value));
    xmlFree(value);
    return result;
}

void element::set_attribute(std::string_view name, std::string_view value) {
    std::string key(name), text(value);
    if (!xmlSetProp(as_node(node_), as_xml(key), as_xml(text)))
        throw html_error("cannot set attribute " + key);
}

// Frees the node with everything below it, so neither this element nor others that point to it or
// into it may be used afterwards. xmlFreeNode() does not detach a node from its parent and
// siblings, hence the unlinking first.
void element::remove() {
    auto node = as_node(node_);
    xmlUnlinkNode(node);
    xmlFreeNode(node);
    node_ = nullptr;
}

std::string element::outer_html() const {
    auto node = as_node(node_);
    return dump_node(node->doc, node);
}

void document::doc_deleter::operator()(void* doc) const {
    xmlFreeDoc(as_doc(doc));
}

namespace {

// The elements a browser closes as soon as they open: what follows them is
// their sibling, never their content. libxml2 knows only the older ones, and
// would make the rest of the mail the content of an <embed> or a <wbr>.
bool is_void(const xmlChar* name) {
    static const char* const names[] = {"area",  "base",  "basefont", "bgsound", "br",    "col",
                                        "embed", "frame", "hr",       "img",     "input", "keygen",
                                        "link",  "meta",  "param",    "source",  "track", "wbr"};
    for (auto n : names)
        if (xmlStrcasecmp(name, reinterpret_cast<const xmlChar*>(n)) == 0) return true;
    return false;
}

// How deep elements are put into the tree. Deeper ones are put beside their
// parent, as browsers do, so their content moves up instead of being lost;
// libxml2 itself stops the whole document at 256 levels. The last levels
// are kept for the elements that give text its rows and items, so that a
// table below thousands of wrappers still shows as a table.
constexpr int max_tree_depth = 236;
constexpr int max_layout_depth = 252;

bool lays_out_text(const xmlChar* name) {
    static const char* const names[] = {"table", "caption", "thead", "tbody", "tfoot",     "tr",
                                        "td",    "th",      "ul",    "ol",    "li",        "dl",
                                        "dt",    "dd",      "p",     "pre",   "blockquote"};
    for (auto n : names)
        if (xmlStrcasecmp(name, reinterpret_cast<const xmlChar*>(n)) == 0) return true;
    return false;
}

// Which elements the parser still has open hold the content that follows
// them; indexed like the parser's stack of open names.
struct open_elements {
    // One entry for each open name, zero when start_element() has already closed the node.
    // end_element() reads it to know whether there is still something to close.
    std::vector<char> hold;
};

// Runs when libxml2 has already put the name on its stack, so the top entry belongs to this
// element. The node is made in the ordinary way first; a void or too deep one is then closed at
// once, and what follows lands in its parent. Its name stays on the stack, so an end call still
// comes for it, and `hold` tells end_element() to ignore that call.
void start_element(void* context, const xmlChar* name, const xmlChar** attributes) {
    auto ctxt = static_cast<htmlParserCtxtPtr>(context);
    auto open = static_cast<open_elements*>(ctxt->_private);
    xmlSAX2StartElement(context, name, attributes);
    // xmp and plaintext show their content as preformatted text (the source
    // pass hands it over as text). Kept under their own names, a serialised
    // document would write that text escaped where a browser, and the next
    // parse, read it raw: shown escaped once more.
    if (xmlStrcasecmp(name, reinterpret_cast<const xmlChar*>("xmp")) == 0 ||
        xmlStrcasecmp(name, reinterpret_cast<const xmlChar*>("plaintext")) == 0)
        if (ctxt->node) xmlNodeSetName(ctxt->node, reinterpret_cast<const xmlChar*>("pre"));
    // Script and style text is read raw whatever the depth: it never moves
    // up into the page as markup.
    const bool raw_text = xmlStrcasecmp(name, reinterpret_cast<const xmlChar*>("script")) == 0 ||
                          xmlStrcasecmp(name, reinterpret_cast<const xmlChar*>("style")) == 0;
    // nodeNr counts the element just opened as well. A div that makes it 237 is closed at once,
    // while a td is kept up to 252.
    const int depth = ctxt->nodeNr;
    const bool too_deep =
        depth > (lays_out_text(name) ? max_layout_depth : max_tree_depth) && !raw_text;
    const bool closed = is_void(name) || too_deep;
    if (closed) xmlSAX2EndElement(context, name);
    if (ctxt->nameNr <= 0) return;
    // Resizing also drops the entries of elements closed since the last start, so the last entry
    // is the one for this name.
    open->hold.resize(static_cast<std::size_t>(ctxt->nameNr));
    open->hold.back() = !closed;
}

void end_element(void* context, const xmlChar* name) {
    auto ctxt = static_cast<htmlParserCtxtPtr>(context);
    auto open = static_cast<open_elements*>(ctxt->_private);
    const auto at = static_cast<std::size_t>(ctxt->nameNr - 1);
    // xmlSAX2EndElement() closes the innermost open node whatever the name, so a second close for
    // an element already closed at its start would shut its parent.
    if (ctxt->nameNr > 0 && at < open->hold.size() && !open->hold[at]) return;
    xmlSAX2EndElement(context, name);
}

struct context_deleter {
    void operator()(htmlParserCtxtPtr ctxt) const { htmlFreeParserCtxt(ctxt); }
};

}  // namespace

document document::parse(std::string_view html) {
    // libxml2 takes an int length; mail bodies never come near that.
    if (html.size() > static_cast<std::size_t>(INT32_MAX)) throw html_error("document too large");
    // Recovery lets broken markup still give a tree, and NONET keeps the parser off the network.
    const int options = HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING |
                        HTML_PARSE_NONET | HTML_PARSE_COMPACT;
    std::unique_ptr<htmlParserCtxt, context_deleter> ctxt(htmlNewParserCtxt());
    if (!ctxt || !ctxt->sax) throw html_error("cannot parse html");
    // The callbacks reach this through _private, so it has to live until the read below is done.
    open_elements open;
    ctxt->_private = &open;
    ctxt->sax->startElement = start_element;
    ctxt->sax->endElement = end_element;
    // libxml2 reads only script and style as raw text.
    const auto source = with_raw_text_escaped(html);
    // The encoding is stated, so the text has to be UTF-8 already, and a charset named in a meta
    // tag does not change how it is read.
    htmlDocPtr doc = htmlCtxtReadMemory(ctxt.get(), source.data(), static_cast<int>(source.size()),
                                        "", "UTF-8", options);
    if (!doc) throw html_error("cannot parse html");
    // Freeing the parser context leaves the tree alone; from here the document owns it.
    return document(doc);
}

document::document(document&&) noexcept = default;
document& document::operator=(document&&) noexcept = default;
document::~document() = default;

// Matches the tag without regard to case and lists the elements in document order. The list is a
// snapshot: nodes added later are not in it.
std::vector<element> document::elements(std::string_view tag) const {
    std::string name(tag);
    std::vector<element> result;
    walk(xmlDocGetRootElement(as_doc(doc_.get())), [&](xmlNodePtr node) {
        if (node->type == XML_ELEMENT_NODE && has_name(node, name.c_str()))
            result.push_back(element(node));
        return true;
    });
    return result;
}

std::vector<element> document::all_elements() const {
    std::vector<element> result;
    walk(xmlDocGetRootElement(as_doc(doc_.get())), [&](xmlNodePtr node) {
        if (node->type == XML_ELEMENT_NODE) result.push_back(element(node));
        return true;
    });
    return result;
}

std::vector<element> document::select(std::string_view selector) const {
    const std::string xpath = css_to_xpath(selector);
    xmlXPathContextPtr context = xmlXPathNewContext(as_doc(doc_.get()));
    if (!context) throw html_error("cannot evaluate selector");
    xmlXPathObjectPtr found = xmlXPathEvalExpression(as_xml(xpath), context);
    // The result does not need the context any more. The nodes it lists belong to the document and
    // survive xmlXPathFreeObject() below.
    xmlXPathFreeContext(context);
    if (!found) throw html_error("cannot evaluate selector");
    std::vector<element> result;
    if (found->nodesetval)
        for (int i = 0; i < found->nodesetval->nodeNr; ++i)
            result.push_back(element(found->nodesetval->nodeTab[i]));
    xmlXPathFreeObject(found);
    return result;
}

// Only a head directly under the root element is taken; elements obtained from it earlier are no
// longer valid.
void document::remove_head() {
    auto root = xmlDocGetRootElement(as_doc(doc_.get()));
    if (auto head = child_named(root, "head")) {
        xmlUnlinkNode(head);
        xmlFreeNode(head);
    }
}

// Appends a deep copy, so `part` may come from another document and stays where it is. Without a
// body the copy goes under the root element.
void document::append_to_body(const element& part) {
    auto doc = as_doc(doc_.get());
    auto root = xmlDocGetRootElement(doc);
    auto body = child_named(root, "body");
    auto parent = body ? body : root;
    if (!parent) throw html_error("document without root");
    xmlNodePtr copy = xmlDocCopyNode(as_node(part.native()), doc, 1);
    if (!copy) throw html_error("cannot copy element");
    if (!xmlAddChild(parent, copy)) {
        xmlFreeNode(copy);
        throw html_error("cannot append element");
    }
}

// Works in two passes: first the raw text, with a blank at the start of every element that is not
// inline, then the blanks collapsed. Neighbouring cells are thus kept apart, while an em in the
// middle of a word does not split it. The content of script, style, head and title is left out.
std::string document::text_content() const {
    std::string raw;
    walk(xmlDocGetRootElement(as_doc(doc_.get())), [&](xmlNodePtr node) {
        if (node->type == XML_ELEMENT_NODE) {
            if (!is_inline(node)) raw.push_back(' ');
            return !is_hidden(node);
        }
        if ((node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) && node->content)
            raw.append(reinterpret_cast<const char*>(node->content));
        return false;
    });
    std::string text;
    text.reserve(raw.size());
    bool pending_blank = false;
    for (char c : raw) {
        if (is_blank(c)) {
            // Blanks are held until a further character comes and count only once there is text,
            // so the result has none at either end.
            pending_blank = !text.empty();
            continue;
        }
        if (pending_blank) text.push_back(' ');
        pending_blank = false;
        text.push_back(c);
    }
    return text;
}

namespace {

// Elements that stand on lines of their own.
bool is_block(xmlNodePtr node) {
    static const char* const names[] = {
        "address", "article", "aside",   "blockquote", "body",  "center",   "dd",         "details",
        "dialog",  "dir",     "div",     "dl",         "dt",    "fieldset", "figcaption", "figure",
        "footer",  "form",    "h1",      "h2",         "h3",    "h4",       "h5",         "h6",
        "header",  "hr",      "html",    "li",         "main",  "menu",     "nav",        "ol",
        "p",       "pre",     "section", "summary",    "table", "tbody",    "td",         "tfoot",
        "th",      "thead",   "tr",      "ul"};
    for (auto name : names)
        if (has_name(node, name)) return true;
    return false;
}

bool is_paragraph(xmlNodePtr node) {
    return has_name(node, "p") || has_name(node, "blockquote") || has_name(node, "pre") ||
           (node->name && node->name[0] == 'h' && node->name[1] >= '1' && node->name[1] <= '6' &&
            node->name[2] == '\0');
}

// Builds the lines of text_lines(): white space is held back until a word
// follows on the same line, so no line begins or ends with a blank.
class line_writer {
  public:
    // In ordinary text a run of blanks is only noted in blank_ and written as one when a word
    // follows, so "a  " and " b" from two nodes give "a b". In preformatted text blanks and line
    // breaks are kept as they stand.
    void text(const char* content, bool preformatted) {
        for (const char* c = content; *c; ++c) {
            if (preformatted) {
                if (*c == '\n') {
                    new_line();
                } else {
                    flush_blank();
                    out_.push_back(*c);
                }
                continue;
            }
            if (is_blank(*c)) {
                blank_ = !at_line_start();
                continue;
            }
            flush_blank();
            out_.push_back(*c);
        }
    }
    // <br>: always a line of its own, even an empty one.
    void new_line() {
        blank_ = false;
        out_.push_back('\n');
    }
    // A block's edge: the current line ends, if it has anything.
    void end_line() {
        // Repeated calls add nothing, so several blocks ending together give a single line break.
        blank_ = false;
        if (!at_line_start()) out_.push_back('\n');
    }
    // A paragraph's edge: one empty line before what follows.
    void end_paragraph() {
        // After the word a this leaves a and two line breaks. A second call, or one at the very
        // start, changes nothing, so adjacent paragraphs share one empty line.
        end_line();
        if (!out_.empty() && !out_.ends_with("\n\n")) out_.push_back('\n');
    }
    std::string finish() {
        // Blocks leave line breaks behind when they end, so these are trimmed at both ends; a text
        // of line breaks alone comes back empty.
        const auto first = out_.find_first_not_of('\n');
        if (first == std::string::npos) return {};
        const auto last = out_.find_last_not_of('\n');
        return out_.substr(first, last - first + 1);
    }

  private:
    bool at_line_start() const { return out_.empty() || out_.back() == '\n'; }
    void flush_blank() {
        if (blank_ && !at_line_start()) out_.push_back(' ');
        blank_ = false;
    }
    std::string out_;
    bool blank_ = false;
};

}  // namespace

std::string document::text_lines() const {
    // A paragraph holding a, a br and b, followed by a div with c, gives the lines a, b, an empty
    // one and c.
    line_writer lines;
    int preformatted = 0;
    // Mirrors what is done on entering an element and has to run once for each one entered, or the
    // count of open pre elements would go wrong. It is a count because pre elements can be nested.
    const auto leave = [&](xmlNodePtr node) {
        if (node->type != XML_ELEMENT_NODE) return;
        if (has_name(node, "pre")) --preformatted;
        if (is_paragraph(node))
            lines.end_paragraph();
        else if (is_block(node))
            lines.end_line();
    };
    // Depth first with an explicit climb, so that each element is left
    // once and deep mail cannot overflow the stack.
    xmlNodePtr root = xmlDocGetRootElement(as_doc(doc_.get()));
    xmlNodePtr node = root;
    while (node) {
        bool descend = false;
        if (node->type == XML_ELEMENT_NODE) {
            if (has_name(node, "br")) {
                lines.new_line();
            } else if (!is_hidden(node)) {
                if (is_paragraph(node))
                    lines.end_paragraph();
                else if (is_block(node))
                    lines.end_line();
                if (has_name(node, "pre")) ++preformatted;
                descend = true;
            }
        } else if ((node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) &&
                   node->content) {
            lines.text(reinterpret_cast<const char*>(node->content), preformatted > 0);
        }
        if (descend && node->children) {
            node = node->children;
            continue;
        }
        // An element without children is left at once; one with children is left in the climb
        // below, after its last child.
        if (descend) leave(node);
        while (node && node != root && !node->next) {
            node = node->parent;
            leave(node);
        }
        if (!node || node == root) break;
        node = node->next;
    }
    return lines.finish();
}

std::string document::serialize() const {
    xmlChar* buffer = nullptr;
    int size = 0;
    // The final 0 keeps libxml2 from adding line breaks for layout.
    htmlDocDumpMemoryFormat(as_doc(doc_.get()), &buffer, &size, 0);
    if (!buffer) throw html_error("cannot serialize html");
    std::string result(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(size));
    xmlFree(buffer);
    return result;
}

// Gives what the body holds, without the body's own tags. Without a body it takes the children of
// the root element, and without a root the text is empty.
std::string document::serialize_body() const {
    auto doc = as_doc(doc_.get());
    auto root = xmlDocGetRootElement(doc);
    auto body = child_named(root, "body");
    auto parent = body ? body : root;
    std::string text;
    if (!parent) return text;
    for (xmlNodePtr c = parent->children; c; c = c->next) text += dump_node(doc, c);
    return text;
}

std::string document::serialize_content() const {
    // Unlike serialize_body(), this keeps the style elements of the head and also takes nodes that
    // stand beside the body or after the html element. A page with a style and a title in its head
    // and a paragraph in its body gives the style element followed by the paragraph.
    auto doc = as_doc(doc_.get());
    std::string text;
    // The html and body wrappers are opened where they stand, in document
    // order, without recursion.
    std::vector<xmlNodePtr> resume;
    for (xmlNodePtr node = xmlDocGetRootElement(doc); node || !resume.empty();) {
        if (!node) {
            node = resume.back();
            resume.pop_back();
            continue;
        }
        const bool element = node->type == XML_ELEMENT_NODE;
        if (element && (has_name(node, "html") || has_name(node, "body"))) {
            // Where to go on once the wrapper's content is done. It may be null, in which case the
            // loop takes the entry before it, until none is left.
            resume.push_back(node->next);
            node = node->children;
            continue;
        }
        if (element && has_name(node, "head")) {
            for (xmlNodePtr c = node->children; c; c = c->next)
                if (c->type == XML_ELEMENT_NODE && has_name(c, "style")) text += dump_node(doc, c);
        } else if (node->type != XML_DTD_NODE) {
            text += dump_node(doc, node);
        }
        node = node->next;
    }
    return text;
}

}  // namespace platform::html
