/*
 * Connects the store's hooks to the credential store and to the folders on disk. Saving reads an
 * account's item, changes one of its two attributes and writes the whole item back, or removes it
 * once both are empty; loading picks one attribute out of it. Errors of the credential store reach
 * the caller as VKOError on both paths, but are only logged when an account is deleted.
 */
#include "store/shadow/store_hooks_install.h"

#include "Core/error/errors.h"
#include "Core/logging/log.h"
#include "platform/secrets/credential_store.h"
#include "store/path_utility.h"

namespace {

constexpr const char* kTokenData = "tokenData";
constexpr const char* kTokenRefresh = "tokenRefresh";

[[noreturn]] void rethrow_as_error(const platform::credential_store_error& e) {
    throw VKOError("credential_store", 0, e.what());
}

// Must not throw, so a failure of the credential store is logged and the item may stay behind.
void remove_credentials(const std::string& account_zguid) noexcept {
    try {
        platform::current_credential_store()->remove(account_zguid);
    } catch (const platform::credential_store_error& e) {
        log_error("error removing credentials VKOAccount " + account_zguid + " " + e.what());
    }
}

}  // namespace

void VKOSecretCredentialStore::save(const std::string& account_zguid, const std::string& key,
                                    const std::optional<platform::entity::blob>& value) {
    if (key != kTokenData && key != kTokenRefresh)
        throw VKOError(operation_error::invalid_parameter);
    try {
        auto store = platform::current_credential_store();
        // Read first so that the other attribute survives the write: without this, saving
        // tokenRefresh would wipe tokenData.
        auto item = store->read(account_zguid).value_or(platform::account_credentials{});
        // No value and an empty value both clear the attribute.
        platform::entity::blob bytes = value.value_or(platform::entity::blob{});
        if (key == kTokenData) {
            item.token_data = std::move(bytes);
        } else {
            item.token_refresh.assign(bytes.begin(), bytes.end());
        }
        if (item.token_data.empty() && item.token_refresh.empty()) {
            store->remove(account_zguid);
        } else {
            store->write(account_zguid, item);
        }
    } catch (const platform::credential_store_error& e) {
        rethrow_as_error(e);
    }
}

std::optional<platform::entity::blob> VKOSecretCredentialStore::load(
    const std::string& account_zguid, const std::string& key) {
    std::optional<platform::account_credentials> item;
    try {
        item = platform::current_credential_store()->read(account_zguid);
    } catch (const platform::credential_store_error& e) {
        rethrow_as_error(e);
    }
    if (!item) return std::nullopt;
    if (key == kTokenData) {
        // Empty bytes load as absent, in line with save, which does not tell the two apart.
        if (item->token_data.empty()) return std::nullopt;
        return item->token_data;
    }
    if (key == kTokenRefresh && !item->token_refresh.empty()) {
        return platform::entity::blob(item->token_refresh.begin(), item->token_refresh.end());
    }
    // An unknown key also ends here, as absent, whereas save rejects it.
    return std::nullopt;
}

void install_store_hooks() {
    VKOStoreHooks::set_credential_store(std::make_shared<VKOSecretCredentialStore>());
    VKOStoreHooks::set_account_folder_remover([](const std::string& account_zguid) {
        VKOPathUtility::clean_account_folder(account_zguid);
        remove_credentials(account_zguid);
    });
    VKOStoreHooks::set_message_folder_remover(
        [](const std::string& account_zguid, const std::string& message_zguid, bool local) {
            VKOPathUtility::clean_message_folder(account_zguid, message_zguid, local);
        });
}
