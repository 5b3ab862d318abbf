// The OAuth 2.0 grants the fake has handed out: authorization codes bound to
// their client, redirect address and PKCE challenge, access tokens with an
// expiry, refresh tokens, and revocation of both.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace fake_google {

struct code_grant {
    std::string account;
    std::string client_id;
    std::string redirect_uri;
    std::string challenge;
    std::string challenge_method;  // "S256", "plain" or empty when none was sent
    std::string scope;
    std::int64_t expires_ms = 0;
};

struct access_grant {
    std::string account;
    std::string refresh_token;
    std::string scope;
    std::int64_t expires_ms = 0;
    bool revoked = false;
};

struct refresh_grant {
    std::string account;
    std::string client_id;
    std::string scope;
    bool revoked = false;
};

class oauth_store {
  public:
    std::int64_t token_lifetime_ms = 3'600'000;

    std::string add_code(code_grant grant);
    // Takes the code out (codes are single use); none when unknown or expired.
    std::optional<code_grant> take_code(const std::string& code, std::int64_t now_ms);

    std::string issue_refresh(refresh_grant grant);
    std::string issue_access(const std::string& account, const std::string& refresh_token,
                             const std::string& scope, std::int64_t now_ms);
    const refresh_grant* refresh(const std::string& token) const;
    const access_grant* access(const std::string& token) const;

    // The account a bearer token speaks for; none when unknown, expired or revoked.
    std::optional<std::string> account_for(const std::string& token, std::int64_t now_ms) const;

    // Revokes a token and its partner (access and refresh); false when unknown.
    bool revoke(const std::string& token);
    // Revokes every grant of the account, as when its user takes the access
    // back or the grants lapse: each refresh then answers "invalid_grant".
    // Answers how many refresh tokens were revoked.
    std::size_t forget_account(const std::string& account);
    // Makes the token (or every token when empty) expired from now on.
    void expire(const std::string& token, std::int64_t now_ms);

  private:
    std::map<std::string, code_grant> codes_;
    std::map<std::string, access_grant> access_;
    std::map<std::string, refresh_grant> refresh_;
};

}  // namespace fake_google
