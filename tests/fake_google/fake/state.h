// Everything the fake serves: the accounts' mailboxes, the OAuth grants, the
// avatar and icon services, and the clock. Guarded by one mutex, which the
// router holds while a handler runs.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/fake_google/fake/clock.h"
#include "tests/fake_google/fake/mailbox.h"
#include "tests/fake_google/fake/oauth_store.h"

namespace fake_google {

struct account_info {
    std::string user_id;  // the OpenID subject and user-info "id"
    std::string given_name, family_name;
    std::string picture;  // image bytes served at the user-info's "picture"
};

struct icon_service {
    // The credential header: its name, and the user and password parts whose
    // "user:password" Base64 form is its value. Empty name: no check.
    std::string header_name, user, password;
    std::map<std::string, std::string> images;  // domain -> image bytes
};

class fake_state {
  public:
    std::mutex mutex;
    fake_clock clock;
    oauth_store oauth;
    std::string base_url;
    // Where user-info says the user's picture lies (another server, to test
    // what a client sends to a foreign host); this fake's own address when empty.
    std::string picture_base_url;

    mailbox& add_account(const std::string& email, const std::string& name, account_info info);
    mailbox* find_account(const std::string& email);
    mailbox& account(const std::string& email);  // throws std::out_of_range
    const account_info& info(const std::string& email) const;
    const std::vector<std::string>& account_order() const { return order_; }

    // Gravatar: the MD5 digest of the trimmed, lower-case address -> image.
    std::map<std::string, std::string> avatars;
    void add_avatar(const std::string& address, std::string image);

    icon_service icons;

    // The account the next authorization approves when the client gives no
    // login hint (the first account when empty).
    std::string next_sign_in;

  private:
    std::map<std::string, std::unique_ptr<mailbox>> accounts_;
    std::map<std::string, account_info> infos_;
    std::vector<std::string> order_;
};

}  // namespace fake_google
