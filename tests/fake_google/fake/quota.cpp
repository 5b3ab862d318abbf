#include "tests/fake_google/fake/quota.h"

#include <regex>
#include <vector>

namespace fake_google {

void quota_meter::enable(int units_per_second) {
    std::lock_guard lock(mutex_);
    enabled_ = true;
    budget_ = units_per_second;
    windows_.clear();
}

void quota_meter::disable() {
    std::lock_guard lock(mutex_);
    enabled_ = false;
    windows_.clear();
}

bool quota_meter::enabled() const {
    std::lock_guard lock(mutex_);
    return enabled_;
}

std::optional<int> quota_meter::units(const std::string& method, const std::string& path) {
    struct cost {
        const char* method;
        std::regex pattern;
        int units;
    };
    static const std::string user = "/gmail/v1/users/[^/]+";
    // First match wins: the more specific paths come first.
    static const std::vector<cost> table = [] {
        std::vector<cost> t;
        auto add = [&](const char* m, const std::string& p, int u) {
            t.push_back({m, std::regex(user + p), u});
        };
        add("POST", "/messages/send", 100);
        add("POST", "/drafts/send", 100);
        add("PUT", "/drafts/[^/]+", 15);
        add("POST", "/drafts", 10);
        add("POST", "/messages/batchModify", 50);
        add("POST", "/messages/batchDelete", 50);
        add("POST", "/(messages|threads)/[^/]+/modify", 5);
        add("GET", "/messages/[^/]+/attachments/[^/]+", 5);
        add("GET", "/messages/[^/]+", 5);
        add("GET", "/threads/[^/]+", 10);
        add("GET", "/labels/[^/]+", 1);
        add("GET", "/history", 2);
        add("GET", "/(messages|threads|labels|drafts)", 5);
        add("GET", "/(profile|settings/sendAs)", 1);
        add("", "(/.*)?", 5);
        return t;
    }();
    for (const auto& c : table) {
        if (*c.method && method != c.method) continue;
        if (std::regex_match(path, c.pattern)) return c.units;
    }
    return std::nullopt;
}

std::optional<int> quota_meter::charge(const std::string& user, int units, std::int64_t now_ms) {
    std::lock_guard lock(mutex_);
    if (!enabled_) return std::nullopt;
    auto second = now_ms / 1000;
    auto& w = windows_[user];
    if (w.second != second) w = {second, 0};
    if (w.used + units > budget_) return 1;
    w.used += units;
    return std::nullopt;
}

}  // namespace fake_google
