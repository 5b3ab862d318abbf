/*
 * Keeps the accounts and avatars that the fake serves. Account emails are lower-cased on adding
 * and on lookup, so any spelling finds the same mailbox. add_account fills the mailbox map, the
 * info map and the order list together, and the other methods count on them agreeing.
 */
#include "tests/fake_google/fake/state.h"

#include <stdexcept>

#include "tests/fake_google/fake/util.h"

namespace fake_google {

mailbox& fake_state::add_account(const std::string& email, const std::string& name,
                                 account_info info) {
    auto key = to_lower(email);
    if (accounts_.count(key)) throw std::invalid_argument("account exists: " + email);
    // Google's subject ids are 21-digit decimal numbers, stable per account.
    if (info.user_id.empty()) {
        // Fifteen hex digits stay below 2^60, at most 19 decimal digits, so the zero padding is
        // never negative. The leading 1 plus 20 padded digits makes 21, and the same email always
        // gives the same id.
        auto digits = std::to_string(parse_hex_id(md5_hex(key).substr(0, 15)));
        info.user_id = "1" + std::string(20 - digits.size(), '0') + digits;
    }
    infos_[key] = std::move(info);
    order_.push_back(key);
    return *accounts_.emplace(key, std::make_unique<mailbox>(key, name, clock)).first->second;
}

mailbox* fake_state::find_account(const std::string& email) {
    auto it = accounts_.find(to_lower(email));
    return it == accounts_.end() ? nullptr : it->second.get();
}

mailbox& fake_state::account(const std::string& email) {
    auto* box = find_account(email);
    if (!box) throw std::out_of_range("no account " + email);
    return *box;
}

const account_info& fake_state::info(const std::string& email) const {
    return infos_.at(to_lower(email));
}

void fake_state::add_avatar(const std::string& address, std::string image) {
    avatars[md5_hex(to_lower(trim(address)))] = std::move(image);
}

}  // namespace fake_google
