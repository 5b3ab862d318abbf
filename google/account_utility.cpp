/*
 * Answers questions about account rows and their aliases: which picture to draw, which addresses
 * belong together, and which row a reply should be sent from. Addresses are compared through one
 * lower-casing helper, so both sides are folded alike. Pictures go through a replaceable shared
 * cache, the only state kept here; its pointer is guarded by a mutex, while the rows are not.
 */
#include "google/account_utility.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <mutex>

#include "store/model/model.h"

namespace {

// Avatars are drawn at this size, with the cache's further arguments fixed.
constexpr int avatar_side = 256;
constexpr double avatar_scale = 64.0;
constexpr bool avatar_flag = false;

// Guards the pointer, not the cache behind it. shared() returns a counted copy, so a caller can go
// on using its cache while set_shared puts another in place.
std::mutex cache_mutex;
std::shared_ptr<VKOResizedImageCache> shared_cache;

std::string lower(std::string_view text) {
    auto s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), text.size()));
    // The root locale keeps the result independent of the user's language; Turkish rules, for
    // example, would turn "I" into a dotless letter and break the match.
    s.toLower(icu::Locale::getRoot());
    std::string out;
    s.toUTF8String(out);
    return out;
}

std::optional<std::string> lower_mail(const VKOAccount& account) {
    auto mail = account.mail();
    // No address gives no value, which never equals a wanted address in find_sender_account.
    if (!mail) return std::nullopt;
    return lower(*mail);
}

// An alias stands for its owning account.
std::shared_ptr<VKOAccount> owner(const std::shared_ptr<VKOAccount>& row) {
    if (!row) return nullptr;
    if (auto alias = std::dynamic_pointer_cast<VKOAlias>(row)) return alias->account();
    return row;
}

}  // namespace

std::shared_ptr<VKOResizedImageCache> VKOResizedImageCache::shared() {
    std::lock_guard lock(cache_mutex);
    return shared_cache;
}

void VKOResizedImageCache::set_shared(std::shared_ptr<VKOResizedImageCache> cache) {
    std::lock_guard lock(cache_mutex);
    shared_cache = std::move(cache);
}

std::shared_ptr<const VKOImage> VKOAccountUtility::account_avatar(
    const std::shared_ptr<VKOAccount>& row) {
    auto account = owner(row);
    if (!account) return nullptr;
    auto mail = account->mail();
    auto data = account->imageData();
    auto cache = VKOResizedImageCache::shared();
    if (!mail || !data || !cache) return nullptr;
    return cache->resized_image(*mail, *data, avatar_side, avatar_side, avatar_scale, avatar_flag);
}

void VKOAccountUtility::clear_account_avatar(const std::shared_ptr<VKOAccount>& row) {
    auto account = owner(row);
    if (!account) return;
    auto mail = account->mail();
    auto cache = VKOResizedImageCache::shared();
    if (!mail || !cache) return;
    // The arguments must equal those in account_avatar, because the cache builds its key from all
    // of them; a different size or scale would leave the old picture in place.
    cache->remove_resized_image(*mail, avatar_side, avatar_side, avatar_scale, avatar_flag);
}

std::set<std::string> VKOAccountUtility::account_addresses(const VKOAccount& account) {
    std::set<std::string> out;
    if (auto mail = lower_mail(account)) out.insert(*mail);
    for (auto& alias : account.aliases())
        if (auto mail = lower_mail(*alias)) out.insert(*mail);
    return out;
}

std::vector<std::shared_ptr<VKOAccount>> VKOAccountUtility::accounts_with_aliases(
    const std::vector<std::shared_ptr<VKOAccount>>& accounts) {
    std::vector<std::shared_ptr<VKOAccount>> out;
    for (auto& account : accounts) {
        out.push_back(account);
        for (auto& alias : account->aliases()) out.push_back(alias);
    }
    return out;
}

// The order of the addresses decides before the order of the accounts: for addresses x, y with the
// first account owning y and the second owning x, the second is returned. For one address, an
// alias of an earlier account wins over a later account.
std::shared_ptr<VKOAccount> VKOAccountUtility::find_sender_account(
    const std::vector<std::string>& addresses,
    const std::vector<std::shared_ptr<VKOAccount>>& accounts) {
    for (auto& address : addresses) {
        auto wanted = lower(address);
        for (auto& account : accounts) {
            if (lower_mail(*account) == wanted) return account;
            // The list may itself contain alias rows, as accounts_with_aliases produces; these are
            // compared by their own address only.
            if (account->alias() == 1) continue;
            for (auto& alias : account->aliases())
                if (lower_mail(*alias) == wanted) return alias;
        }
    }
    return nullptr;
}
