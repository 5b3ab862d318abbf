// Small account look-ups: a folder of a type or path (from the store), the
// avatar of an account, the addresses that belong to an account, and the
// account or alias that owns one of a set of addresses. Static functions on
// live rows, called on the thread that owns them.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "google/image.h"
#include "platform/entity/model.h"
#include "store/account_folder_utility.h"

class VKOAccount;

// The shared resized-image cache of the contacts and icons subsystem; it
// builds its key from all the arguments.
class VKOResizedImageCache {
  public:
    virtual ~VKOResizedImageCache() = default;
    // The cached image, drawn from `data` and kept on a miss; none when the
    // data is no image.
    virtual std::shared_ptr<const VKOImage> resized_image(const std::string& key,
                                                          const platform::entity::blob& data,
                                                          int width, int height, double scale,
                                                          bool flag) = 0;
    virtual void remove_resized_image(const std::string& key, int width, int height, double scale,
                                      bool flag) = 0;

    // The cache the avatars go through; none until the icons subsystem sets it.
    static std::shared_ptr<VKOResizedImageCache> shared();
    static void set_shared(std::shared_ptr<VKOResizedImageCache> cache);
};

class VKOAccountUtility : public VKOAccountFolderUtility {
  public:
    // An alias shows its owning account's picture; none without mail or picture.
    static std::shared_ptr<const VKOImage> account_avatar(
        const std::shared_ptr<VKOAccount>& account);
    // Drops the cached picture so that the next account_avatar draws anew.
    static void clear_account_avatar(const std::shared_ptr<VKOAccount>& account);
    // The lower-cased addresses of the account and its aliases.
    static std::set<std::string> account_addresses(const VKOAccount& account);
    // Each account followed by its aliases.
    static std::vector<std::shared_ptr<VKOAccount>> accounts_with_aliases(
        const std::vector<std::shared_ptr<VKOAccount>>& accounts);
    // The reply sender: the first address (in the given order) that is an
    // account's or one of its aliases'; an account wins over its aliases.
    static std::shared_ptr<VKOAccount> find_sender_account(
        const std::vector<std::string>& addresses,
        const std::vector<std::shared_ptr<VKOAccount>>& accounts);
};
