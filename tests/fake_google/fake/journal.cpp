/*
 * Keeps the request list behind a mutex and hands out copies of it, so callers can read while
 * requests still arrive. Header and parameter lookups turn an entry back into a fake_request and
 * use its rules. An index from add serves set_status until clear empties the list.
 */
#include "tests/fake_google/fake/journal.h"

namespace fake_google {

namespace {
fake_request as_request(const journal_entry& e) {
    return fake_request{e.method, e.path, e.query, e.headers, e.body};
}
}  // namespace

std::optional<std::string> journal_entry::header(std::string_view name) const {
    return as_request(*this).header(name);
}

std::vector<std::string> journal_entry::params(std::string_view name) const {
    return as_request(*this).params(name);
}

std::size_t request_journal::add(journal_entry entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
    return entries_.size() - 1;
}

// An index past the end is ignored, as happens when clear ran before the answer was known.
void request_journal::set_status(std::size_t index, int status) {
    std::lock_guard lock(mutex_);
    if (index < entries_.size()) entries_[index].status = status;
}

std::vector<journal_entry> request_journal::entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

std::vector<journal_entry> request_journal::find(const std::string& method,
                                                 const std::string& path) const {
    std::lock_guard lock(mutex_);
    std::vector<journal_entry> out;
    for (const auto& e : entries_) {
        if ((method.empty() || e.method == method) && (path.empty() || e.path == path))
            out.push_back(e);
    }
    return out;
}

void request_journal::clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
}

}  // namespace fake_google
