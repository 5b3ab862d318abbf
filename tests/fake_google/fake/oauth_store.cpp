/*
 * Keeps codes, access tokens and refresh tokens in maps keyed by the token string. A code is
 * removed when taken, while revoking or expiring a token only marks its grant, so lookups still
 * find it. Each access grant names its refresh token, the link revoke follows. Callers pass the
 * time in; no clock is read here.
 */
#include "tests/fake_google/fake/oauth_store.h"

#include "tests/fake_google/fake/util.h"

namespace fake_google {

std::string oauth_store::add_code(code_grant grant) {
    auto code = "4/" + random_token(24);
    codes_.emplace(code, std::move(grant));
    return code;
}

std::optional<code_grant> oauth_store::take_code(const std::string& code, std::int64_t now_ms) {
    auto it = codes_.find(code);
    if (it == codes_.end()) return std::nullopt;
    auto grant = std::move(it->second);
    // Erased before the expiry check, so a late attempt uses the code up too.
    codes_.erase(it);
    if (now_ms >= grant.expires_ms) return std::nullopt;
    return grant;
}

std::string oauth_store::issue_refresh(refresh_grant grant) {
    auto token = "1//" + random_token(32);
    refresh_.emplace(token, std::move(grant));
    return token;
}

std::string oauth_store::issue_access(const std::string& account, const std::string& refresh_token,
                                      const std::string& scope, std::int64_t now_ms) {
    auto token = "ya29." + random_token(48);
    // The expiry is fixed at issue; changing token_lifetime_ms later affects new tokens only.
    access_.emplace(token,
                    access_grant{account, refresh_token, scope, now_ms + token_lifetime_ms, false});
    return token;
}

// Revoked grants are returned as well, so the caller has to check the flag.
const refresh_grant* oauth_store::refresh(const std::string& token) const {
    auto it = refresh_.find(token);
    return it == refresh_.end() ? nullptr : &it->second;
}

const access_grant* oauth_store::access(const std::string& token) const {
    auto it = access_.find(token);
    return it == access_.end() ? nullptr : &it->second;
}

std::optional<std::string> oauth_store::account_for(const std::string& token,
                                                    std::int64_t now_ms) const {
    const auto* grant = access(token);
    if (!grant || grant->revoked || now_ms >= grant->expires_ms) return std::nullopt;
    return grant->account;
}

bool oauth_store::revoke(const std::string& token) {
    std::string refresh_token;
    if (auto a = access_.find(token); a != access_.end()) {
        a->second.revoked = true;
        refresh_token = a->second.refresh_token;
    } else if (refresh_.count(token)) {
        refresh_token = token;
    } else {
        return false;
    }
    if (auto r = refresh_.find(refresh_token); r != refresh_.end()) r->second.revoked = true;
    for (auto& [key, grant] : access_) {
        // Access tokens without a refresh token all share the empty string; without this test,
        // revoking one would revoke them all.
        if (!refresh_token.empty() && grant.refresh_token == refresh_token) grant.revoked = true;
    }
    return true;
}

std::size_t oauth_store::forget_account(const std::string& account) {
    std::size_t forgotten = 0;
    for (auto& [token, grant] : refresh_) {
        // Skipping revoked grants keeps them out of the count, so a repeated call answers 0.
        if (grant.account != account || grant.revoked) continue;
        grant.revoked = true;
        ++forgotten;
    }
    for (auto& [token, grant] : access_)
        if (grant.account == account) grant.revoked = true;
    return forgotten;
}

void oauth_store::expire(const std::string& token, std::int64_t now_ms) {
    for (auto& [key, grant] : access_) {
        // Taking the minimum never prolongs a token that had already expired.
        if (token.empty() || key == token) grant.expires_ms = std::min(grant.expires_ms, now_ms);
    }
}

}  // namespace fake_google
