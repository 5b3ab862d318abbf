#include "platform/html/html_document.h"

#include <libxml/HTMLparser.h>
#include <libxml/HTMLtree.h>
#include <libxml/tree.h>

#include <cstring>

namespace platform::html {
namespace {

xmlNodePtr as_node(void* node) {
    return static_cast<xmlNodePtr>(node);
}
htmlDocPtr as_doc(void* doc) {
    return static_cast<htmlDocPtr>(doc);
}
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

}  // namespace

std::string element::name() const {
    auto node = as_node(node_);
    return node->name ? reinterpret_cast<const char*>(node->name) : "";
}

std::optional<std::string> element::attribute(std::string_view name) const {
    std::string key(name);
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

void element::remove() {
    auto node = as_node(node_);
    xmlUnlinkNode(node);
    xmlFreeNode(node);
    node_ = nullptr;
}

void document::doc_deleter::operator()(void* doc) const {
    xmlFreeDoc(as_doc(doc));
}

document document::parse(std::string_view html) {
    // libxml2 takes an int length; mail bodies never come near that.
    if (html.size() > static_cast<std::size_t>(INT32_MAX)) throw html_error("document too large");
    const int options = HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING |
                        HTML_PARSE_NONET | HTML_PARSE_COMPACT;
    htmlDocPtr doc =
        htmlReadMemory(html.data(), static_cast<int>(html.size()), "", "UTF-8", options);
    if (!doc) throw html_error("cannot parse html");
    return document(doc);
}

document::document(document&&) noexcept = default;
document& document::operator=(document&&) noexcept = default;
document::~document() = default;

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
            pending_blank = !text.empty();
            continue;
        }
        if (pending_blank) text.push_back(' ');
        pending_blank = false;
        text.push_back(c);
    }
    return text;
}

std::string document::serialize() const {
    xmlChar* buffer = nullptr;
    int size = 0;
    htmlDocDumpMemoryFormat(as_doc(doc_.get()), &buffer, &size, 0);
    if (!buffer) throw html_error("cannot serialize html");
    std::string result(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(size));
    xmlFree(buffer);
    return result;
}

}  // namespace platform::html
