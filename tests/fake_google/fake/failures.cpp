/*
 * Keeps the failures a test has arranged and picks the one that hits a request. Rules are tried in
 * the order they were added, and the first that fits wins; its counters change under the same
 * lock, so parallel requests cannot use up one hit twice.
 */
#include "tests/fake_google/fake/failures.h"

namespace fake_google {

void failure_injector::add(failure_rule rule) {
    // Compiled before the list is touched: a bad pattern throws and leaves the rules as they were.
    std::regex pattern(rule.path_pattern.empty() ? ".*" : rule.path_pattern);
    std::lock_guard lock(mutex_);
    rules_.push_back({std::move(rule), std::move(pattern)});
}

void failure_injector::clear() {
    std::lock_guard lock(mutex_);
    rules_.clear();
}

std::optional<failure_rule> failure_injector::take(const std::string& method,
                                                   const std::string& path, bool batch_part,
                                                   const std::string& content_id) {
    std::lock_guard lock(mutex_);
    for (auto& e : rules_) {
        auto& r = e.rule;
        // Used up. A rule with -1 is never counted down and so never gets here.
        if (r.times == 0) continue;
        if (!r.method.empty() && r.method != method) continue;
        if (r.scope == failure_scope::request && batch_part) continue;
        if (r.scope == failure_scope::batch_part && !batch_part) continue;
        if (!r.content_id.empty() && r.content_id != content_id) continue;
        if (!std::regex_match(path, e.pattern)) continue;
        // With skip 1 and times 1 the first match passes, the second is hit and the third passes
        // again. A skipped request can still be hit by a later rule.
        if (r.skip > 0) {
            --r.skip;
            continue;
        }
        if (r.times > 0) --r.times;
        return r;
    }
    return std::nullopt;
}

}  // namespace fake_google
