#include "tests/fake_google/fake/search.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <map>
#include <optional>
#include <set>

#include "tests/fake_google/fake/mailbox.h"
#include "tests/fake_google/fake/util.h"

namespace fake_google {

namespace {

struct query_token {
    std::string text;
    bool negated = false;
};

// Splits at blanks outside double quotes; quotes are dropped.
std::vector<query_token> tokenize(const std::string& q) {
    std::vector<query_token> out;
    std::string current;
    bool quoted = false, negated = false, any = false;
    auto flush = [&] {
        if (any) out.push_back({current, negated});
        current.clear();
        quoted = negated = any = false;
    };
    for (char c : q) {
        if (c == '"') {
            quoted = !quoted;
            any = true;
        } else if (!quoted && std::isspace(static_cast<unsigned char>(c))) {
            flush();
        } else if (!any && c == '-') {
            negated = true;
        } else {
            current += c;
            any = true;
        }
    }
    flush();
    return out;
}

// Seconds since 1970 or a yyyy/mm/dd date (midnight UTC) in milliseconds.
std::optional<std::int64_t> date_bound(const std::string& v) {
    if (!v.empty() &&
        std::all_of(v.begin(), v.end(), [](unsigned char c) { return std::isdigit(c); }))
        return std::stoll(v) * 1000;
    int y = 0, m = 0, d = 0;
    char s1 = 0, s2 = 0;
    if (std::sscanf(v.c_str(), "%d%c%d%c%d", &y, &s1, &m, &s2, &d) != 5 || s1 != s2 ||
        (s1 != '/' && s1 != '-'))
        return std::nullopt;
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = m - 1;
    tm.tm_mday = d;
    return static_cast<std::int64_t>(timegm(&tm)) * 1000;
}

std::string label_key(std::string_view name) {
    std::string out = to_lower(name);
    std::replace_if(
        out.begin(), out.end(), [](char c) { return c == ' ' || c == '/'; }, '-');
    return out;
}

std::optional<std::string> resolve_label(const std::string& value, const mailbox& box) {
    static const std::map<std::string, std::string> k_aliases = {
        {"inbox", "INBOX"},   {"sent", "SENT"},  {"draft", "DRAFT"},     {"drafts", "DRAFT"},
        {"trash", "TRASH"},   {"spam", "SPAM"},  {"starred", "STARRED"}, {"important", "IMPORTANT"},
        {"unread", "UNREAD"}, {"chats", "CHAT"}, {"chat", "CHAT"}};
    auto alias = k_aliases.find(to_lower(value));
    if (alias != k_aliases.end()) return alias->second;
    auto wanted = label_key(value);
    for (const auto* label : box.labels()) {
        if (label_key(label->name) == wanted || label_key(label->id) == wanted) return label->id;
    }
    return std::nullopt;
}

bool contains(const std::string& haystack_lower, const std::string& needle) {
    return haystack_lower.find(to_lower(needle)) != std::string::npos;
}

}  // namespace

search_query::search_query(const std::string& q, const mailbox& box) {
    for (auto& tok : tokenize(q)) {
        term t;
        t.negated = tok.negated;
        auto colon = tok.text.find(':');
        std::string op = colon == std::string::npos ? "" : to_lower(tok.text.substr(0, colon));
        static const std::set<std::string> k_ops = {
            "before", "after", "older", "newer", "in",      "label",       "is",
            "from",   "to",    "cc",    "bcc",   "subject", "rfc822msgid", "category"};
        if (!k_ops.count(op)) {
            t.value = tok.text;
            terms_.push_back(std::move(t));
            continue;
        }
        t.op = op == "older" ? "before" : op == "newer" ? "after" : op;
        t.value = tok.text.substr(colon + 1);
        if (t.op == "before" || t.op == "after") {
            auto ms = date_bound(t.value);
            t.impossible = !ms;
            t.ms = ms.value_or(0);
        } else if (t.op == "in" &&
                   (to_lower(t.value) == "anywhere" || to_lower(t.value) == "all")) {
            if (to_lower(t.value) == "anywhere" && !t.negated) reaches_spam_trash_ = true;
            t.op = "any";
        } else if (t.op == "in" || t.op == "label") {
            auto id = resolve_label(t.value, box);
            t.impossible = !id;
            if (id) {
                t.any_label = {*id};
                if ((*id == "SPAM" || *id == "TRASH") && !t.negated) reaches_spam_trash_ = true;
            }
        } else if (t.op == "is") {
            auto v = to_lower(t.value);
            if (v == "unread" || v == "starred" || v == "important") {
                t.any_label = {to_lower(v) == "unread" ? "UNREAD"
                               : v == "starred"        ? "STARRED"
                                                       : "IMPORTANT"};
            } else if (v == "read") {
                t.any_label = {"UNREAD"};
                t.negated = !t.negated;
            } else {
                t.impossible = true;
            }
            t.op = "in";
        } else if (t.op == "category") {
            // The tab named as Gmail names it: the personal tab is "primary".
            static const std::map<std::string, std::string> k_tabs = {
                {"primary", "CATEGORY_PERSONAL"},
                {"social", "CATEGORY_SOCIAL"},
                {"promotions", "CATEGORY_PROMOTIONS"},
                {"updates", "CATEGORY_UPDATES"},
                {"forums", "CATEGORY_FORUMS"}};
            auto tab = k_tabs.find(to_lower(t.value));
            t.impossible = tab == k_tabs.end();
            if (!t.impossible) t.any_label = {tab->second};
            t.op = "in";
        } else if (t.op == "rfc822msgid") {
            auto& v = t.value;
            if (!v.empty() && v.front() == '<') v.erase(0, 1);
            if (!v.empty() && v.back() == '>') v.pop_back();
        }
        terms_.push_back(std::move(t));
    }
}

bool search_query::term_matches(const term& t, const fake_message& m) const {
    if (t.impossible) return false;
    const auto& p = m.parsed;
    if (t.op.empty()) {
        auto hay = to_lower(p.subject + "\n" + p.from + "\n" + p.to + "\n" + p.cc + "\n" + p.text);
        return contains(hay, t.value);
    }
    if (t.op == "before") return m.internal_date < t.ms;
    if (t.op == "after") return m.internal_date >= t.ms;
    if (t.op == "any") return true;
    if (t.op == "in" || t.op == "label")
        return std::any_of(t.any_label.begin(), t.any_label.end(),
                           [&](const auto& l) { return m.has_label(l); });
    if (t.op == "from") return contains(to_lower(p.from), t.value);
    if (t.op == "to") return contains(to_lower(p.to + "\n" + p.cc + "\n" + p.bcc), t.value);
    if (t.op == "cc") return contains(to_lower(p.cc), t.value);
    if (t.op == "bcc") return contains(to_lower(p.bcc), t.value);
    if (t.op == "subject") return contains(to_lower(p.subject), t.value);
    if (t.op == "rfc822msgid") return p.message_id == t.value;
    return false;
}

bool search_query::matches(const fake_message& m) const {
    return std::all_of(terms_.begin(), terms_.end(),
                       [&](const term& t) { return term_matches(t, m) != t.negated; });
}

}  // namespace fake_google
